"""The module's surface: names, signatures, defaults, conversions and errors."""
import glob
import os
import shutil
import subprocess
import sys

import pytest

import velmorin

NAMES = ["open", "open_stack", "Chain", "StackChain", "RasterResult", "ZoneResult", "ChunkQueue"]


def test_namespace_holds_exactly_the_seven_names_in_order():
    own = [n for n in vars(velmorin) if not n.startswith("__")]
    assert own == NAMES
    assert velmorin.__doc__ is None


@pytest.mark.parametrize("cls", NAMES[2:])
def test_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match=f"^velmorin.{cls}: No constructor defined!$"):
        getattr(velmorin, cls)()


# The binding library words the annotations of int and float parameters in its
# own way; what is pinned here is names, order, defaults and bound class names.
@pytest.mark.parametrize("function, start, parts, end", [
    (velmorin.open, "open(", ["path: str"], ") -> velmorin.Chain"),
    (velmorin.Chain.focal, "focal(self: velmorin.Chain, ",
     ["stat: str = 'mean'", "radius: ", " = 1", "shape: str = 'square'", "clamp_border: bool = True"],
     ") -> velmorin.Chain"),
    (velmorin.Chain.reproject, "reproject(self: velmorin.Chain, target_crs: str, ",
     ["res_x: ", " = 0.0", "res_y: ", "resampling: str = 'bilinear'", "nodata: ", " = -9999.0", "te_xmin: ",
      "te_ymin: ", "te_xmax: ", "te_ymax: "], ") -> velmorin.Chain"),
    (velmorin.Chain.terrain, "terrain(self: velmorin.Chain, ",
     ["metrics: ", " = []", "unit: str = 'degrees'", " = 315.0", " = 45.0", "method: str = 'horn'"],
     ") -> velmorin.Chain"),
    (velmorin.Chain.get_info, "get_info(self: velmorin.Chain", [], ") -> dict"),
    (velmorin.Chain.zonal_stats, "zonal_stats(self: velmorin.Chain, geojson: str, ", ["band: ", " = 1"],
     ") -> list[velmorin.ZoneResult]"),
    (velmorin.Chain.to_memory, "to_memory(self: velmorin.Chain, verbose: bool = False", [],
     ") -> velmorin.RasterResult"),
    (velmorin.Chain.iter_begin, "iter_begin(self: velmorin.Chain, buf_chunks: ", [" = 4"],
     ") -> velmorin.ChunkQueue"),
    (velmorin.StackChain.temporal, "temporal(self: velmorin.StackChain, op: str, ",
     ["t0: ", " = 0", " = -1", "baseline: str = 'mean'", "time_values: "], ") -> velmorin.Chain"),
    (velmorin.RasterResult.data, "data(self: velmorin.RasterResult", [], ") -> object"),
    (velmorin.ZoneResult.to_dict, "to_dict(self: velmorin.ZoneResult", [], ") -> dict"),
    (velmorin.ChunkQueue.next, "next(self: velmorin.ChunkQueue", [], ") -> object"),
])
def test_signature_lines(function, start, parts, end):
    line = function.__doc__.splitlines()[0]
    assert line.startswith(start) and line.endswith(end), line
    position = 0
    for part in parts:  # in this order
        position = line.index(part, position) + len(part)


@pytest.mark.parametrize("function, doc", [
    (velmorin.open, "Open a GeoTIFF and return a lazy Chain."),
    (velmorin.open_stack, "Open multiple co-registered GeoTIFFs as a StackChain."),
    (velmorin.ChunkQueue.next, "Return the next chunk dict {y_offset, width, height, data} or None at EOF."),
    (velmorin.StackChain.temporal, "Reduce the scene stack to a single output via a temporal operation.\n"
                                   "op: diff, ratio, anomaly_mean, trend, mean, std, min, max"),
    (velmorin.Chain.texture, "GLCM texture features. Returns 18-band raster with Haralick features."),
])
def test_docstrings_follow_the_signature(function, doc):
    assert function.__doc__.split("\n", 1)[1].strip("\n") == doc


def test_get_info_has_the_signature_line_alone():
    assert velmorin.Chain.get_info.__doc__.strip().count("\n") == 0


@pytest.mark.parametrize("call", [
    lambda c: c.focal(radius=2.0),
    lambda c: c.focal(radius="3"),
    lambda c: c.iter_begin(2147483648),
    lambda c: c.save_local("x.tif", verbose="yes"),
    lambda c: c.terrain(metrics="slope"),
    lambda c: c.reproject(),
    lambda c: c.algebra(None),
    lambda c: c.algebra(expression="B1", other=1),
    lambda c: c.focal("mean", 1, "square", True, 5),
    lambda c: velmorin.open_stack("a.tif"),
    lambda c: velmorin.open_stack(iter(["a.tif"])),
])
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call(velmorin.open("x.tif"))


def test_accepted_conversions():
    c = velmorin.open("missing.tif")  # nothing is read yet
    assert isinstance(c.focal(radius=True), velmorin.Chain)
    assert isinstance(c.reproject("EPSG:4326", res_x=10), velmorin.Chain)
    assert isinstance(c.texture(val_max=1e39), velmorin.Chain)
    assert isinstance(velmorin.open(b"bytes-path.tif"), velmorin.Chain)
    with pytest.raises(RuntimeError, match="^Cannot open: a.tif$"):
        velmorin.open_stack(x for x in ["a.tif"])  # a generator is consumed
    with pytest.raises(RuntimeError, match="^open_stack: empty file list$"):
        velmorin.open_stack(())


def test_builders_never_change_their_receiver(tmp_path, four_bands):
    from conftest import write_tiff
    source = velmorin.open(write_tiff(tmp_path / "src.tif", four_bands))
    doubled = source.algebra("B1 * 2")
    with pytest.raises(RuntimeError, match="^Unknown focal stat: Mean$"):
        doubled.focal("Mean")
    doubled.algebra("B2")
    with pytest.raises(RuntimeError, match="^Chain must contain"):
        source.to_memory()  # still without operations
    assert (doubled.to_memory().data() == four_bands[0] * 2).all()


def test_repeated_import_yields_the_same_module():
    module = sys.modules.pop("velmorin")
    try:
        import velmorin as again
        assert again is module
    finally:
        sys.modules["velmorin"] = module


def other_interpreter():
    """A CPython other than 3.12 that really runs (pyenv shims of absent versions do not)."""
    root = ""
    if shutil.which("pyenv"):
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
    candidates = sorted(glob.glob(os.path.join(root, "versions", "3.1[13]*", "bin", "python3"))) if root else []
    candidates += [c for c in (shutil.which("python3.13"), shutil.which("python3.11")) if c]
    for python in candidates:
        run = subprocess.run([python, "-c", "import sys; print(sys.version_info[:2] != (3, 12))"],
                             capture_output=True, text=True)
        if run.returncode == 0 and run.stdout.strip() == "True":
            return python
    return None


def test_version_gate_refuses_another_interpreter(tmp_path):
    python = other_interpreter()
    if not python:
        pytest.skip("no other CPython version on this machine")
    shutil.copy(velmorin.__file__, tmp_path / "velmorin.so")
    run = subprocess.run([python, "-c", "import sys; print(sys.version)\nimport velmorin"], cwd=tmp_path,
                         capture_output=True, text=True)
    version = run.stdout.splitlines()[0]
    assert f"ImportError: Python version mismatch: module was compiled for Python 3.12, but the interpreter " \
           f"version is incompatible: {version}." in run.stderr
