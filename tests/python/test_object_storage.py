"""Sources in S3 object storage: the direct reader and GDAL's /vsis3/ reads
against the same file read locally, on a real S3 server (moto) and on a
fault-injecting one of the tests' own, both on loopback."""
import datetime
import os
import urllib.parse
from unittest import mock

import numpy as np
import pytest
from osgeo import gdal

import velmorin
from conftest import write_tiff
from s3_servers import FaultServer, free_port, moto_server

pytest.importorskip("moto.server")
boto3 = pytest.importorskip("boto3")
from botocore.auth import S3SigV4Auth  # noqa: E402  (botocore comes with boto3)
from botocore.awsrequest import AWSRequest  # noqa: E402
from botocore.credentials import Credentials  # noqa: E402

KEY_ID, SECRET, TOKEN = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "FwoGZXIvYXdzEXAMPLE//+token="
AWS_VARIABLES = ["AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_DEFAULT_REGION",
                 "AWS_ENDPOINT_URL", "AWS_S3_ENDPOINT", "AWS_HTTPS", "AWS_VIRTUAL_HOSTING", "AWS_NO_SIGN_REQUEST",
                 "AWS_REGION", "AWS_PROFILE"]


@pytest.fixture
def aws_env(monkeypatch):
    """Sets the environment of one run: the endpoint, and credentials when signed."""
    for name in AWS_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    # Tells GDAL's requests from the direct reader's, which send no User-Agent.
    monkeypatch.setenv("GDAL_HTTP_USERAGENT", "GDAL")

    def set_env(endpoint, signed, token=None):
        monkeypatch.setenv("AWS_ENDPOINT_URL", endpoint)
        if signed:
            monkeypatch.setenv("AWS_ACCESS_KEY_ID", KEY_ID)
            monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", SECRET)
        if token:
            monkeypatch.setenv("AWS_SESSION_TOKEN", token)
    return set_env


@pytest.fixture(scope="module")
def moto(tmp_path_factory):
    """A moto S3 server with the bucket "scenes"; yields (endpoint, client)."""
    with moto_server() as port:
        endpoint = f"http://127.0.0.1:{port}"
        client = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                              aws_access_key_id="testing", aws_secret_access_key="testing")
        client.create_bucket(Bucket="scenes")
        yield endpoint, client


def upload(client, local, key):
    """Readable without credentials too."""
    client.upload_file(local, "scenes", key, ExtraArgs={"ACL": "public-read"})


def values_of(dtype, shape, rng):
    info = np.iinfo(dtype) if np.issubdtype(dtype, np.integer) else None
    if info is not None:
        return rng.integers(info.min, info.max, size=shape, endpoint=True, dtype=dtype)
    return (rng.standard_normal(shape) * 1000).astype(dtype)


NP = {gdal.GDT_Byte: np.uint8, gdal.GDT_UInt16: np.uint16, gdal.GDT_Int16: np.int16, gdal.GDT_UInt32: np.uint32,
      gdal.GDT_Int32: np.int32, gdal.GDT_Float32: np.float32, gdal.GDT_Float64: np.float64}

# name: (data type, tiled, block, interleave, compression, extra creation options)
SOURCES = {
    "tiled band deflate float32 pred3": (gdal.GDT_Float32, True, (64, 32), "BAND", "DEFLATE", ["PREDICTOR=3"]),
    "tiled pixel zstd uint16 pred2": (gdal.GDT_UInt16, True, (32, 48), "PIXEL", "ZSTD", ["PREDICTOR=2"]),
    "striped band packbits int16": (gdal.GDT_Int16, False, (0, 16), "BAND", "PACKBITS", []),
    "striped pixel lzw byte pred2": (gdal.GDT_Byte, False, (0, 7), "PIXEL", "LZW", ["PREDICTOR=2"]),
    "tiled band none float64": (gdal.GDT_Float64, True, (48, 48), "BAND", "NONE", []),
    "striped band deflate int32 pred2 big-endian": (gdal.GDT_Int32, False, (0, 20), "BAND", "DEFLATE",
                                                    ["PREDICTOR=2", "ENDIANNESS=BIG"]),
    "tiled pixel lzw float32 pred3 big-endian": (gdal.GDT_Float32, True, (32, 32), "PIXEL", "LZW",
                                                 ["PREDICTOR=3", "ENDIANNESS=BIG"]),
    "tiled band zstd uint32": (gdal.GDT_UInt32, True, (80, 16), "BAND", "ZSTD", []),
    "tiles as wide as the raster": (gdal.GDT_Float32, True, (160, 32), "BAND", "DEFLATE", []),
    "jpeg, read through GDAL": (gdal.GDT_Byte, True, (64, 64), "PIXEL", "JPEG", []),
    "12-bit samples, read through GDAL": (gdal.GDT_UInt16, True, (64, 64), "BAND", "DEFLATE", ["NBITS=12"]),
}
WIDTH, HEIGHT, BANDS = 150, 131, 3


def write_source(folder, name, rng):
    dtype, tiled, block, interleave, compress, options = SOURCES[name]
    width = 160 if name == "tiles as wide as the raster" else WIDTH
    bands = values_of(NP[dtype], (BANDS, HEIGHT, width), rng)
    path = folder / (name.replace(" ", "_").replace(",", "") + ".tif")
    return write_tiff(path, bands, tiled=tiled, block=block, interleave=interleave, compress=compress,
                      dtype=dtype, options=options)


def run_bands(path, bands=BANDS):
    """Each band through the chain, and a mix of all of them."""
    chains = [f"B{k}" for k in range(1, bands + 1)] + [f"(B1 - B2) / (B1 + B{bands} + 0.5)"]
    return [velmorin.open(path).algebra(e).to_memory().data().view(np.uint32) for e in chains]


def assert_same_bits(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        np.testing.assert_array_equal(g, e)


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """Every source of the table, written into one folder; name -> path."""
    folder = tmp_path_factory.mktemp("sources")
    rng = np.random.default_rng(7)
    return {name: write_source(folder, name, rng) for name in SOURCES}


@pytest.fixture(scope="module")
def uploaded(moto, sources):
    """Every source of the table uploaded; name -> (local, key)."""
    files = {}
    for name, local in sources.items():
        key = "dir/" + os.path.basename(local)
        upload(moto[1], local, key)
        files[name] = (local, key)
    return files


@pytest.mark.parametrize("signed", [True, False], ids=["signed", "unsigned"])
@pytest.mark.parametrize("name", list(SOURCES))
def test_the_chain_on_object_storage_equals_the_chain_on_the_local_file(moto, uploaded, aws_env, name, signed):
    aws_env(moto[0], signed)
    local, key = uploaded[name]
    expected = run_bands(local)
    for prefix in ("s3://", "/vsis3/"):
        assert_same_bits(run_bands(prefix + "scenes/" + key), expected)


@pytest.mark.parametrize("name", list(SOURCES))
def test_decodable_blocks_are_read_directly_and_the_rest_through_gdal(faults, sources, aws_env, name):
    aws_env(faults.endpoint, signed=False)
    os.link(sources[name], os.path.join(faults.folder, os.path.basename(sources[name])))
    faults.clear()
    assert_same_bits(run_bands("s3://ok/" + os.path.basename(sources[name])), run_bands(sources[name]))
    assert bool(direct_requests(faults)) == ("through GDAL" not in name)


def test_the_description_of_an_object_equals_that_of_the_local_file(moto, uploaded, aws_env):
    aws_env(moto[0], signed=False)
    info = velmorin.open("s3://scenes/" + uploaded["tiled band deflate float32 pred3"][1]).get_info()
    local = velmorin.open(uploaded["tiled band deflate float32 pred3"][0]).get_info()
    assert info == local


def test_nodata_and_blocks_the_file_does_not_hold_read_as_gdal_reads_them(moto, aws_env, tmp_path, rng):
    aws_env(moto[0], signed=False)
    bands = rng.uniform(1, 100, size=(2, 100, 90)).astype(np.float32)
    bands[:, 10:20, 5:30] = -9999
    path = str(tmp_path / "sparse.tif")
    ds = gdal.GetDriverByName("GTiff").Create(path, 90, 100, 2, gdal.GDT_Float32,
                                              ["TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=32", "COMPRESS=DEFLATE",
                                               "SPARSE_OK=TRUE"])
    for b in range(2):
        ds.GetRasterBand(b + 1).SetNoDataValue(-9999)
        ds.GetRasterBand(b + 1).WriteArray(bands[b][:64], 0, 0)  # the lower tiles stay unwritten
    ds = None
    upload(moto[1], path, "sparse.tif")
    expected = run_bands(path, 2)
    got = run_bands("s3://scenes/sparse.tif", 2)
    assert_same_bits(got, expected)
    assert np.isnan(got[0].view(np.float32)).sum() == 10 * 25 + 36 * 90


def test_a_key_with_a_space_and_a_plus_sign(moto, uploaded, aws_env):
    local, _ = uploaded["tiled band deflate float32 pred3"]
    upload(moto[1], local, "dir/my scene+1.tif")
    expected = run_bands(local)
    for signed in (True, False):
        aws_env(moto[0], signed)
        assert_same_bits(run_bands("s3://scenes/dir/my scene+1.tif"), expected)


def test_gdal_settings_of_the_user_win(moto, uploaded, aws_env, monkeypatch):
    aws_env(moto[0], signed=True)
    monkeypatch.setenv("AWS_S3_ENDPOINT", f"127.0.0.1:{free_port()}")  # nothing listens there
    monkeypatch.setenv("AWS_HTTPS", "NO")
    monkeypatch.setenv("GDAL_HTTP_MAX_RETRY", "0")
    path = "s3://scenes/" + uploaded["tiled band deflate float32 pred3"][1]
    with pytest.raises(RuntimeError, match="^Cannot open: s3://scenes/"):
        velmorin.open(path).algebra("B1").to_memory()


def test_a_missing_object_cannot_be_opened(moto, aws_env):
    aws_env(moto[0], signed=True)
    with pytest.raises(RuntimeError, match="^Cannot open: s3://scenes/absent.tif$"):
        velmorin.open("s3://scenes/absent.tif").algebra("B1").to_memory()


# ---- faults, on the tests' own server --------------------------------------

@pytest.fixture(scope="module")
def faults(tmp_path_factory):
    folder = tmp_path_factory.mktemp("objects")
    rng = np.random.default_rng(11)
    local = write_tiff(folder / "x.tif", rng.uniform(0, 1, size=(3, 90, 70)).astype(np.float32), tiled=True,
                       block=(32, 32), compress="DEFLATE", options=["PREDICTOR=3"])
    with FaultServer(folder, tmp_path_factory.mktemp("log") / "requests.log") as server:
        server.local = local
        server.expected = run_bands(local)
        yield server


def authorization_parts(value):
    """Credential, SignedHeaders and Signature, whatever separates them."""
    algorithm, _, rest = value.partition(" ")
    return algorithm, sorted(part.strip() for part in rest.split(","))


def direct_requests(server):
    return [r for r in server.requests() if "GDAL" not in r["headers"].get("user-agent", "")]


@pytest.mark.parametrize("bucket", ["ok", "once500", "norange"])
def test_retried_and_whole_object_answers_give_identical_output(faults, aws_env, bucket):
    aws_env(faults.endpoint, signed=False)
    faults.clear()
    assert_same_bits(run_bands(f"s3://{bucket}/x.tif"), faults.expected)
    direct = direct_requests(faults)
    assert direct and all(r["headers"]["range"].startswith("bytes=") for r in direct)
    # Unsigned on both sides: GDAL opened the source at the same endpoint without signing either.
    assert all("authorization" not in r["headers"] for r in faults.requests())
    assert any("GDAL" in r["headers"].get("user-agent", "") for r in faults.requests())
    if bucket == "once500":  # one request more than without the fault: the 500 was retried
        faults.clear()
        run_bands("s3://ok/x.tif")
        assert len(direct) == len(direct_requests(faults)) + 1


ENGINES = {
    "reprojection": lambda chain: chain.reproject("EPSG:4326").algebra("B1 + B2"),
    "focal": lambda chain: chain.focal("mean", 2),
    "texture with its automatic range": lambda chain: chain.texture(["contrast"], window=5),
}


@pytest.mark.parametrize("engine", list(ENGINES))
def test_every_engine_reads_the_object_as_the_local_file(faults, aws_env, engine):
    aws_env(faults.endpoint, signed=False)
    expected = ENGINES[engine](velmorin.open(faults.local)).to_memory().data().view(np.uint32)
    for prefix in ("s3://", "/vsis3/"):
        got = ENGINES[engine](velmorin.open(prefix + "ok/x.tif")).to_memory().data().view(np.uint32)
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("bucket, reason", [("forbidden", "HTTP 403 Forbidden"),
                                            ("truncated", "transfer closed with")], ids=["403", "truncated"])
def test_a_block_that_cannot_be_read_fails_the_run(faults, aws_env, tmp_path, bucket, reason):
    aws_env(faults.endpoint, signed=True, token=TOKEN)
    out = tmp_path / "out.tif"
    with pytest.raises(RuntimeError) as failure:
        velmorin.open(f"s3://{bucket}/x.tif").algebra("B1").save_local(str(out))
    message = str(failure.value)
    assert message.startswith(f"Read failed: s3://{bucket}/x.tif (bytes ")
    assert reason in message
    assert SECRET not in message and TOKEN not in message and KEY_ID not in message
    assert not out.exists()


@pytest.mark.parametrize("token", [None, TOKEN], ids=["no token", "session token"])
def test_requests_are_signed_as_botocore_signs_them(faults, aws_env, token):
    aws_env(faults.endpoint, signed=True, token=token)
    faults.clear()
    key = "x.tif"
    assert_same_bits(run_bands(f"s3://ok/{key}"), faults.expected)
    direct = direct_requests(faults)
    assert direct
    for request in direct:
        headers = request["headers"]
        assert request["path"] == "/ok/" + urllib.parse.quote(key, safe="/~")
        at = datetime.datetime.strptime(headers["x-amz-date"], "%Y%m%dT%H%M%SZ")
        expected = AWSRequest(method="GET", url=f"{faults.endpoint}/ok/{urllib.parse.quote(key, safe='/~')}")
        with mock.patch("botocore.auth.get_current_datetime", return_value=at):
            S3SigV4Auth(Credentials(KEY_ID, SECRET, token), "s3", "us-east-1").add_auth(expected)
        assert authorization_parts(headers["authorization"]) == authorization_parts(expected.headers["Authorization"])
        assert headers["x-amz-content-sha256"] == expected.headers["X-Amz-Content-SHA256"]
        assert headers.get("x-amz-security-token") == token


def test_a_key_with_a_space_and_a_plus_sign_is_signed_as_botocore_signs_it(faults, aws_env, tmp_path):
    os.link(faults.local, os.path.join(faults.folder, "my scene+1.tif"))
    aws_env(faults.endpoint, signed=True)
    faults.clear()
    assert_same_bits(run_bands("s3://ok/my scene+1.tif"), faults.expected)
    request = direct_requests(faults)[0]
    assert request["path"] == "/ok/my%20scene%2B1.tif"
    at = datetime.datetime.strptime(request["headers"]["x-amz-date"], "%Y%m%dT%H%M%SZ")
    expected = AWSRequest(method="GET", url=f"{faults.endpoint}/ok/{urllib.parse.quote('my scene+1.tif', safe='/~')}")
    with mock.patch("botocore.auth.get_current_datetime", return_value=at):
        S3SigV4Auth(Credentials(KEY_ID, SECRET), "s3", "us-east-1").add_auth(expected)
    assert authorization_parts(request["headers"]["authorization"]) == \
        authorization_parts(expected.headers["Authorization"])
