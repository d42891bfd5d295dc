"""Temporal reductions against numpy, and the Chain that holds their result."""
import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from osgeo import gdal

import velmorin
from conftest import ORIGIN, write_tiff

SCENES, HEIGHT, WIDTH = 4, 37, 53


def result_files():
    return sorted(f for f in (gdal.ReadDir("/vsimem/") or []) if f.startswith("velmorin_temporal_"))


@pytest.fixture
def stack(tmp_path, rng):
    """Four scenes of 16-row strips, scene 2 with a nodata value; returns (paths, values with NaN)."""
    values = rng.uniform(1.0, 1000.0, size=(SCENES, HEIGHT, WIDTH)).astype(np.float32)
    values[2].flat[::11] = -1.0
    paths = []
    for k in range(SCENES):
        paths.append(write_tiff(tmp_path / f"s{k}.tif", values[k], block=(WIDTH, 16)))
    ds = gdal.Open(paths[2], gdal.GA_Update)
    ds.GetRasterBand(1).SetNoDataValue(-1.0)
    ds = None
    values[2][values[2] == -1.0] = np.nan
    return paths, values


def nan_skipping(reduce, initial):
    return lambda v: np.where(np.isnan(v), initial, v).astype(np.float32).__getattribute__(reduce)(axis=0)


@pytest.mark.parametrize("op, kwargs, reference", [
    ("diff", {}, lambda v: v[3] - v[0]),
    ("diff", dict(t0=1, t1=2), lambda v: v[2] - v[1]),
    ("ratio", dict(t0=2, t1=-5), lambda v: v[3] / (v[2] + np.float32(1e-6))),
    ("anomaly_mean", dict(t0=1), lambda v: v[1] - v.mean(axis=0)),
    ("anomaly_baseline", dict(t0=3, t1=0), lambda v: v[3] - v[0]),
    ("mean", dict(baseline="median"), lambda v: v.mean(axis=0)),
    ("std", {}, lambda v: v.astype(np.float64).std(axis=0)),
    ("min", {}, nan_skipping("min", np.inf)),
    ("max", {}, nan_skipping("max", -np.inf)),
    ("trend", {}, lambda v: np.polyfit(np.arange(SCENES, dtype=np.float64),
                                       v.reshape(SCENES, -1).astype(np.float64), 1)[0].reshape(HEIGHT, WIDTH)),
])
def test_every_op_matches_numpy(stack, op, kwargs, reference):
    paths, values = stack
    got = velmorin.open_stack(paths).temporal(op, **kwargs).to_memory().data()
    want = reference(values)
    assert got.shape == (HEIGHT, WIDTH)
    # Nodata pixels of scene 2 are NaN wherever the op reads that scene.
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_allclose(got, want, rtol=2e-5, atol=2e-4, equal_nan=True)


def test_trend_over_years_matches_a_float64_least_squares_fit(tmp_path, rng):
    years = np.arange(2000, 2021, dtype=np.float64)
    slopes = rng.uniform(0.02, 0.08, size=(8, 8))
    values = (10000.0 + slopes[None] * (years[:, None, None] - 2000)
              + rng.normal(0.0, 0.02, size=(years.size, 8, 8))).astype(np.float32)
    paths = [write_tiff(tmp_path / f"y{k}.tif", values[k]) for k in range(years.size)]
    got = velmorin.open_stack(paths).temporal("trend", time_values=list(years)).to_memory().data()
    want = np.polyfit(years, values.reshape(years.size, -1).astype(np.float64), 1)[0].reshape(8, 8)
    np.testing.assert_allclose(got, want, rtol=1e-4)


@pytest.mark.parametrize("scenes, time_values", [(3, [5.0, 5.0, 5.0]), (1, [])])
def test_trend_without_a_spread_of_times_is_zero(stack, scenes, time_values):
    paths, _ = stack
    got = velmorin.open_stack(paths[:scenes]).temporal("trend", time_values=time_values).to_memory().data()
    assert not got.any()


def test_std_is_nan_where_a_scene_is_nodata(stack):
    paths, values = stack
    got = velmorin.open_stack(paths).temporal("std").to_memory().data()
    assert np.isnan(got[np.isnan(values[2])]).all()
    assert not np.isnan(got[~np.isnan(values[2])]).any()


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(op="Mean"), RuntimeError, "StackChain::temporal: unknown op 'Mean'"),
    (dict(op="anomaly"), RuntimeError, "StackChain::temporal: unknown op 'anomaly'"),
    (dict(op="diff", t0=5), ValueError, "temporal: t0=5 is outside the stack of 4 scenes"),
    (dict(op="anomaly_mean", t0=-1), ValueError, "temporal: t0=-1 is outside the stack of 4 scenes"),
    (dict(op="ratio", t1=4), ValueError, "temporal: t1=4 is outside the stack of 4 scenes"),
    (dict(op="trend", time_values=[1, 2]), ValueError, "temporal: 2 time values for 4 scenes"),
])
def test_refused_arguments(stack, kwargs, error, message):
    paths, _ = stack
    before = result_files()
    with pytest.raises(error) as raised:
        velmorin.open_stack(paths).temporal(**kwargs)
    assert str(raised.value) == message
    assert result_files() == before


@pytest.mark.parametrize("build", [
    lambda s: s.algebra("B1 * 2"),
    lambda s: s.reproject("EPSG:4326"),
])
def test_stack_operations_are_refused(stack, build):
    paths, _ = stack
    with pytest.raises(RuntimeError, match=r"^temporal reads band 1 of each scene as it is.*"
                                           r"apply them to the scenes first"):
        build(velmorin.open_stack(paths)).temporal("mean")


def test_the_result_is_a_chain_on_scene_0s_grid(stack, tmp_path):
    paths, values = stack
    chain = velmorin.open_stack(paths).temporal("max")
    want = nan_skipping("max", -np.inf)(values)
    info = chain.get_info()
    assert (info["width"], info["height"]) == (WIDTH, HEIGHT)
    assert info["geotransform"] == list(ORIGIN)
    assert info["crs"] == gdal.Open(paths[0]).GetProjection()

    chain.save_local(str(tmp_path / "max.tif"))
    np.testing.assert_array_equal(gdal.Open(str(tmp_path / "max.tif")).ReadAsArray(), want)
    queue = chain.iter_begin(2)
    streamed = np.zeros((HEIGHT, WIDTH), np.float32)
    while (chunk := queue.next()) is not None:
        streamed[chunk["y_offset"]:chunk["y_offset"] + chunk["height"]] = chunk["data"]
    np.testing.assert_array_equal(streamed, want)
    np.testing.assert_array_equal(chain.algebra("B1 * 2").to_memory().data(), want * 2)

    square = {"type": "Polygon", "coordinates": [[[ORIGIN[0], ORIGIN[3]], [ORIGIN[0] + 300, ORIGIN[3]],
                                                  [ORIGIN[0] + 300, ORIGIN[3] - 300], [ORIGIN[0], ORIGIN[3]]]]}
    zone = chain.zonal_stats(json.dumps(square))[0]
    assert zone.count > 0 and zone.max <= want.max()


def test_each_result_lives_as_long_as_a_chain_that_reads_it(stack):
    paths, values = stack
    before = result_files()
    stack_chain = velmorin.open_stack(paths)
    first = stack_chain.temporal("min")
    derived = first.algebra("B1 + 1")
    second = stack_chain.temporal("max")
    assert len(result_files()) == len(before) + 2
    np.testing.assert_array_equal(first.to_memory().data(), nan_skipping("min", np.inf)(values))
    del first
    assert len(result_files()) == len(before) + 2  # `derived` still reads it
    np.testing.assert_array_equal(derived.to_memory().data(), nan_skipping("min", np.inf)(values) + 1)
    del derived, second
    assert result_files() == before


def test_repeated_reductions_do_not_grow_the_process(tmp_path):
    code = f"""
        import numpy as np, velmorin
        from osgeo import gdal
        paths = []
        for k in range(3):
            path = "{tmp_path}/m%d.tif" % k
            ds = gdal.GetDriverByName("GTiff").Create(path, 512, 512, 1, gdal.GDT_Float32)
            ds.GetRasterBand(1).WriteArray(np.full((512, 512), k, np.float32))
            ds = None
            paths.append(path)
        stack = velmorin.open_stack(paths)

        def rss():
            return int(open("/proc/self/statm").read().split()[1]) * 4096

        for _ in range(5):
            stack.temporal("mean").get_info()
        start = rss()
        for _ in range(50):
            stack.temporal("mean").get_info()
        print(rss() - start, len(gdal.ReadDir("/vsimem/") or []))
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    growth, files = map(int, done.stdout.split())
    # One result is 1 MiB; kept files would add 50.
    assert files == 0
    assert growth < 8 << 20
