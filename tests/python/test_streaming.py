"""Streaming row strips through a ChunkQueue."""
import gc
import os
import time

import numpy as np
import pytest

import velmorin
from conftest import write_tiff


def drain(queue):
    chunks = []
    while (c := queue.next()) is not None:
        chunks.append(c)
    return chunks


@pytest.fixture
def tall(tmp_path, rng):
    data = rng.uniform(0, 100, size=(2, 1037, 131)).astype(np.float32)
    return write_tiff(tmp_path / "tall.tif", data, block=(131, 16)), data


@pytest.mark.parametrize("buf_chunks", [1, 4, 0, -1])
def test_every_row_arrives_exactly_once(tall, buf_chunks):
    path, data = tall
    chunks = drain(velmorin.open(path).algebra("B1 + B2").iter_begin(buf_chunks))
    assert chunks and all(list(c) == ["y_offset", "width", "height", "data"] for c in chunks)
    seen = np.zeros(data.shape[1], dtype=int)
    out = np.empty(data.shape[1:], dtype=np.float32)
    for c in chunks:
        assert c["width"] == 131 and c["data"].shape == (c["height"], 131)
        seen[c["y_offset"]:c["y_offset"] + c["height"]] += 1
        out[c["y_offset"]:c["y_offset"] + c["height"]] = c["data"]
    assert (seen == 1).all()
    np.testing.assert_array_equal(out, data[0] + data[1])


def test_a_failed_run_raises_once_after_its_strips_then_ends(tall):
    path, data = tall
    truncated = path.replace("tall.tif", "truncated.tif")
    raw = open(path, "rb").read()
    open(truncated, "wb").write(raw[:len(raw) * 3 // 10])  # the first band's later strips are gone
    queue = velmorin.open(truncated).algebra("B1").iter_begin(4)
    strips = []
    with pytest.raises(RuntimeError, match="^Read failed: " + truncated):
        while (chunk := queue.next()) is not None:
            strips.append(chunk)
    assert strips, "the strips made before the failure come first"
    for c in strips:
        rows = slice(c["y_offset"], c["y_offset"] + c["height"])
        np.testing.assert_array_equal(c["data"], data[0][rows])
    assert queue.next() is None
    assert queue.next() is None


def test_a_missing_source_ends_the_stream_with_its_message(tmp_path):
    queue = velmorin.open(str(tmp_path / "missing.tif")).algebra("B1").iter_begin()
    with pytest.raises(RuntimeError) as info:
        queue.next()
    assert str(info.value) == "Cannot open: " + str(tmp_path / "missing.tif")
    assert queue.next() is None


def test_a_refused_chain_ends_its_stream_with_the_message(tall):
    queue = velmorin.open(tall[0]).iter_begin()
    with pytest.raises(RuntimeError, match="^Chain must contain at least one"):
        queue.next()
    assert queue.next() is None


def test_arrays_outlive_the_queue(tall):
    path, data = tall
    queue = velmorin.open(path).algebra("B1").iter_begin(2)
    first = queue.next()
    del queue
    gc.collect()
    time.sleep(0.1)
    rows = slice(first["y_offset"], first["y_offset"] + first["height"])
    np.testing.assert_array_equal(first["data"], data[0][rows])
    first["data"][:] = 0  # writeable, and only this array changes


def open_handles_on(path):
    fds = os.listdir("/proc/self/fd")
    return sum(1 for fd in fds if os.path.realpath(f"/proc/self/fd/{fd}") == os.path.realpath(path))


def test_dropping_the_queue_cancels_the_run_and_frees_its_resources(tall):
    path, data = tall
    queue = velmorin.open(path).algebra("B1").iter_begin(1)
    assert queue.next() is not None
    time.sleep(0.1)
    assert open_handles_on(path) > 0  # the run waits for its consumer, its read handles open
    del queue
    gc.collect()
    deadline = time.monotonic() + 10
    while open_handles_on(path) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert open_handles_on(path) == 0
    np.testing.assert_array_equal(velmorin.open(path).algebra("B2").to_memory().data(), data[1])


def test_a_run_beside_a_stalled_stream_does_not_wait(tall):
    path, data = tall
    stalled = velmorin.open(path).algebra("B1").iter_begin(1)
    assert stalled.next() is not None
    time.sleep(0.1)  # the stream now waits for its consumer
    np.testing.assert_array_equal(velmorin.open(path).algebra("B2").to_memory().data(), data[1])
    chunks = drain(velmorin.open(path).algebra("B1 - B2").iter_begin(2))
    assert sum(c["height"] for c in chunks) == data.shape[1]
    rest = drain(stalled)
    assert sum(c["height"] for c in rest) > 0


def test_exit_with_a_stream_still_running_is_clean(tmp_path, rng):
    import subprocess
    import sys
    path = write_tiff(tmp_path / "big.tif", rng.uniform(0, 1, size=(2, 2048, 2048)).astype(np.float32),
                      tiled=True, block=(256, 256))
    script = ("import sys, velmorin\n"
              "q = velmorin.open(sys.argv[1]).algebra('B1 * B2').iter_begin(1)\n"
              "q.next()\n"
              "r = velmorin.open(sys.argv[1]).algebra('B1').iter_begin(1)\n")
    for _ in range(5):
        run = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
