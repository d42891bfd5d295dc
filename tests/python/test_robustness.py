"""Runs that never hang, never destroy a file and stay within memory. Each
scenario that could hang runs in a subprocess with a time-out."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from osgeo import gdal

import velmorin
from conftest import write_tiff

HERE = os.path.dirname(__file__)


def run_script(code, timeout=120, env=None):
    """Runs `code` in a fresh interpreter; returns its stdout. The script must print "OK"."""
    full_env = dict(os.environ, PYTHONPATH=HERE, **(env or {}))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=full_env)
    assert done.returncode == 0 and "OK" in done.stdout, done.stdout + done.stderr
    return done.stdout


@pytest.fixture
def damaged(tmp_path, rng):
    """A tiled DEFLATE GeoTIFF whose last blocks are cut off."""
    path = write_tiff(tmp_path / "damaged.tif", rng.uniform(0, 1, (512, 512)).astype(np.float32),
                      tiled=True, compress="DEFLATE")
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.truncate(size * 2 // 3)
    return path


@pytest.mark.parametrize("handler", ["gdal.SetErrorHandler(lambda *a: None)",
                                     "gdal.ConfigurePythonLogging()"])
def test_a_python_gdal_error_handler_does_not_hang_a_failing_read(damaged, handler):
    run_script(f"""
        import velmorin
        from osgeo import gdal
        {handler}
        try:
            velmorin.open({damaged!r}).algebra("B1").to_memory()
        except RuntimeError as e:
            assert str(e).startswith("Read failed: "), e
            print("OK")
        """, timeout=60)


SLOW_SOURCE = """
    import os, signal, threading, time
    import numpy as np
    import velmorin
    from osgeo import gdal
    from conftest import write_tiff
    from slow_http import start_slow_server

    folder = {folder!r}
    write_tiff(os.path.join(folder, "src.tif"), np.ones((1024, 1024), np.float32), block=(1024, 16))
    source = "/vsicurl/" + start_slow_server(folder, 3.0) + "src.tif"
    chain = velmorin.open(source).algebra("B1 * 2")
    ticks = []
    threading.Thread(target=lambda: [ticks.append(time.sleep(0.05)) for _ in range(1000)], daemon=True).start()
    threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    start = time.monotonic()
    try:
        {call}
        raise SystemExit("the call completed")
    except KeyboardInterrupt:
        pass
    elapsed = time.monotonic() - start
    assert elapsed < 12, elapsed  # the whole run takes over 15 s
    assert len(ticks) > 5, "other Python threads were frozen during the call"
    {after}
    print("OK")
"""


@pytest.mark.parametrize("call, after", [
    ("chain.save_local(os.path.join(folder, 'out.tif'))",
     "assert sorted(os.listdir(folder)) == ['src.tif'], os.listdir(folder)"),
    ("chain.to_memory()", ""),
    ("q = chain.iter_begin(1)\n        while q.next() is not None: pass", ""),
], ids=["save_local", "to_memory", "next"])
def test_ctrl_c_cancels_a_slow_run(tmp_path, call, after):
    run_script(SLOW_SOURCE.format(folder=str(tmp_path), call=call, after=after), timeout=90)


def test_a_process_forked_after_a_run_gets_a_clear_error(tmp_path, four_bands):
    src = write_tiff(tmp_path / "src.tif", four_bands)
    run_script(f"""
        import os
        import velmorin
        chain = velmorin.open({src!r}).algebra("B1 + B2")
        chain.to_memory()
        pid = os.fork()
        if pid == 0:
            try:
                chain.to_memory()
                os._exit(2)
            except RuntimeError as e:
                os._exit(0 if '"spawn"' in str(e) and '"forkserver"' in str(e) else 3)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        chain.to_memory()  # the parent goes on working
        print("OK")
        """, timeout=60)


def test_a_failed_save_leaves_the_file_at_the_path_untouched(tmp_path, damaged, four_bands):
    out = tmp_path / "good.tif"
    write_tiff(out, four_bands)
    before = out.read_bytes()
    with pytest.raises(RuntimeError, match="^Read failed: "):
        velmorin.open(damaged).algebra("B1").save_local(str(out))
    assert out.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["damaged.tif", "good.tif"]


def test_saving_over_the_source_reads_the_old_file(tmp_path, four_bands):
    src = write_tiff(tmp_path / "src.tif", four_bands)
    os.chmod(src, 0o640)
    velmorin.open(src).algebra("B2 * 2").save_local(src)
    data = gdal.Open(src).ReadAsArray()
    np.testing.assert_array_equal(data, four_bands[1] * 2)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["src.tif"]


def test_a_long_thin_clipped_raster_stays_within_memory(tmp_path):
    src = write_tiff(tmp_path / "thin.tif", np.ones((500000, 1), np.float32), geotransform=(0, 1, 0, 0, 0, -1),
                     block=(1, 4096))
    out = run_script(f"""
        import resource
        import velmorin
        clip = '{{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,-400000],[0,-400000],[0,0]]]}}'
        data = velmorin.open({src!r}).algebra("B1").clip(clip).to_memory().data()
        assert data.shape == (500000, 1)
        assert data[:400000].sum() == 400000 and data[400000:].sum() == 0
        print("OK", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
        """)
    peak_kib = int(out.split()[-1])
    assert peak_kib < 1_000_000, peak_kib


@pytest.mark.parametrize("call", [
    lambda p: velmorin.open(p),
    lambda p: velmorin.open_stack([p]),
    lambda p: velmorin.open(p.split("\0")[0]).algebra("B1").save_local(p),
    lambda p: velmorin.open(p.split("\0")[0]).algebra("B1").save_s3(p),
], ids=["open", "open_stack", "save_local", "save_s3"])
def test_paths_with_an_embedded_nul_are_refused(tmp_path, four_bands, call):
    src = write_tiff(tmp_path / "src.tif", four_bands)
    with pytest.raises(ValueError, match="^embedded null character$"):
        call(src + "\0/etc/passwd")
