"""save_s3 against an S3-speaking server on loopback."""
import glob
import os

import numpy as np
import pytest
from osgeo import gdal

import velmorin
from conftest import write_tiff
from s3_servers import moto_server

pytest.importorskip("moto.server")
boto3 = pytest.importorskip("boto3")


@pytest.fixture(scope="module")
def s3():
    with moto_server() as port:
        settings = {"AWS_S3_ENDPOINT": f"127.0.0.1:{port}", "AWS_HTTPS": "NO", "AWS_VIRTUAL_HOSTING": "FALSE",
                    "AWS_ACCESS_KEY_ID": "testing", "AWS_SECRET_ACCESS_KEY": "testing", "AWS_REGION": "us-east-1"}
        for k, v in settings.items():
            gdal.SetConfigOption(k, v)
        client = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}", region_name="us-east-1",
                              aws_access_key_id="testing", aws_secret_access_key="testing")
        client.create_bucket(Bucket="results")
        yield client
        for k in settings:
            gdal.SetConfigOption(k, None)


def scratch_files():
    return glob.glob(f"/tmp/velmorin_s3_{os.getpid()}_*")


def test_upload_lands_the_geotiff_and_removes_the_scratch_file(tmp_path, s3, four_bands, capfd):
    src = write_tiff(tmp_path / "src.tif", four_bands)
    velmorin.open(src).algebra("B2 - B1").save_s3("/vsis3/results/diff.tif", verbose=True)
    assert scratch_files() == []
    assert "[save_s3] Uploading /tmp/velmorin_s3_" in capfd.readouterr().out
    local = tmp_path / "back.tif"
    s3.download_file("results", "diff.tif", str(local))
    np.testing.assert_array_equal(gdal.Open(str(local)).ReadAsArray(), four_bands[1] - four_bands[0])


@pytest.mark.parametrize("target", ["/vsis3/no-such-bucket/x.tif", "s3-without-vsi/x.tif"])
def test_a_failed_upload_leaves_no_scratch_file(tmp_path, s3, four_bands, target):
    src = write_tiff(tmp_path / "src.tif", four_bands)
    with pytest.raises(RuntimeError) as info:
        velmorin.open(src).algebra("B1").save_s3(target)
    assert str(info.value) == "S3 upload failed. Ensure the path starts with /vsis3/ and AWS credentials are valid."
    assert scratch_files() == []


def test_a_failed_run_leaves_no_scratch_file(tmp_path, s3):
    with pytest.raises(RuntimeError, match="^Cannot open: "):
        velmorin.open(str(tmp_path / "missing.tif")).algebra("B1").save_s3("/vsis3/results/x.tif")
    assert scratch_files() == []
