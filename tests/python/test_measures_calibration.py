"""Compile prices a backend's measures at this machine's speed: it times their reference
once, caches the times, says the scaling in the profile, and times again on request."""
import json
import os
import re
import shutil
import warnings

import pytest

import _pynorvanta_cppwrappers as m
from he_models import logistic_regression, requirements

# Always in the build.
BACKEND = "Lattigo_CKKS"
NUMBER = r"([0-9.]+(?:e[+-]\d+)?)"
SCALED = (r"measures of \d{4}-\d\d-\d\d, scaled by " + NUMBER + r" for this machine "
          r"\(the median of (\d+) timings, the middle half from " + NUMBER + " to " + NUMBER + r"\)")


@pytest.fixture
def cache(tmp_path, monkeypatch):
    """The folder of this test's calibration files, under a cache folder of its own."""
    monkeypatch.setenv("NORVANTA_CACHE_DIR", str(tmp_path / "cache"))
    return tmp_path / "cache" / "measures_calibration"


def compiled():
    profile = m.HeModel.compile(logistic_regression(), requirements([BACKEND]))
    assert profile is not None
    return profile


def identity(cache):
    """The one file of the folder and its inode and modification time: a rewrite, which
    renames a new file over it, changes the inode."""
    files = list(cache.iterdir())
    assert len(files) == 1, files
    st = os.stat(files[0])
    return files[0], (st.st_ino, st.st_mtime_ns)


def test_compile_times_the_machine_once_and_again_on_request(cache):
    profile = compiled()
    said = re.fullmatch(SCALED, profile.get_measures_calibration())
    assert said, profile.get_measures_calibration()
    # The median of several timings lies within their middle half.
    factor, timings, low, high = (float(g) for g in said.groups())
    assert timings >= 5 and low <= factor <= high
    # A printed profile says it.
    assert f"Time estimates from {profile.get_measures_calibration()}\n" in repr(profile)
    path, written = identity(cache)

    compiled()
    assert identity(cache) == (path, written)

    scales = m.refresh_measures_calibration(BACKEND)
    assert list(scales) == [BACKEND] and scales[BACKEND] > 0
    assert identity(cache)[1] != written
    # The next compile prices by the times taken now.
    assert f"scaled by {scales[BACKEND]:.2g} " in compiled().get_measures_calibration()
    # Without a name, every backend whose measures hold a reference.
    assert BACKEND in m.refresh_measures_calibration()


def test_a_damaged_cache_is_timed_again(cache):
    compiled()
    path, _ = identity(cache)
    path.write_bytes(path.read_bytes()[:-3])
    with pytest.warns(m.PerformanceWarning, match="The cache of this machine's speed is damaged, "
                      f"and compile times {BACKEND}'s reference operations again: .*"
                      + re.escape(str(path))):
        compiled()
    _, rewritten = identity(cache)
    compiled()
    assert identity(cache)[1] == rewritten


@pytest.mark.parametrize("folder", ["a-file", "a-file/below", ""])
def test_without_a_cache_folder_compile_scales_and_keeps_the_times(tmp_path, monkeypatch, folder):
    """A cache folder that cannot be made (a file is in its way) or none at all: compile
    scales all the same, with a warning, and the process prices its next compiles at the
    speed it timed, without timing or warning again."""
    (tmp_path / "a-file").write_text("not a folder")
    monkeypatch.setenv("NORVANTA_CACHE_DIR", str(tmp_path / folder) if folder else "")
    with pytest.warns(m.PerformanceWarning, match="The speed of this machine could not be "
                      "cached, and this process keeps it in memory: "):
        first = compiled().get_measures_calibration()
    assert re.fullmatch(SCALED, first)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert compiled().get_measures_calibration() == first
    assert [p.name for p in tmp_path.iterdir()] == ["a-file"]


def test_a_reference_halved_doubles_the_time_estimates(cache, tmp_path, monkeypatch):
    """The scale follows the reference: the same machine times against a reference of half
    the time double every time estimate, and the limits are checked against them."""
    def estimates(profile):
        measures = json.loads(profile.to_string())["measures"]
        return [int(measures[k]) for k in ("predict_cpu_time", "encrypt_input_cpu_time",
                                           "init_model_cpu_time")]

    full = compiled()
    resources = tmp_path / "resources"
    shutil.copytree(os.environ["NORVANTA_RESOURCES_DIR"], resources)
    measures_file = resources / "optimizer" / "lattigo.json"
    stored = json.loads(measures_file.read_text())
    measures_file.write_text(json.dumps({k: (v // 2 if k.startswith("reference.") else v)
                                         for k, v in stored.items()}))
    monkeypatch.setenv("NORVANTA_RESOURCES_DIR", str(resources))
    halved = compiled()
    assert halved.get_he_config_requirement().num_slots == full.get_he_config_requirement().num_slots
    for a, b in zip(estimates(full), estimates(halved)):
        assert b == pytest.approx(2 * a, rel=1e-3)
    # A user's limit is checked against the scaled estimates: one between the two lets
    # compile keep no profile whose estimate (the doubled one) breaks it.
    limit = int(1.5 * estimates(full)[0])
    req = requirements([BACKEND])
    req.set_max_predict_cpu_time(limit)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        limited = m.HeModel.compile(logistic_regression(), req)
    assert limited is None or estimates(limited)[0] <= limit


@pytest.mark.parametrize("backend, error, text", [
    ("SEAL_CKKR", ValueError, 'refresh_measures_calibration: "SEAL_CKKR" is no backend whose '
     "measures hold a reference of their machine's speed; those of this build are: "),
    (3, TypeError, "backend must be str | None, not int"),
])
def test_a_refresh_of_no_calibrated_backend_is_refused(cache, backend, error, text):
    with pytest.raises(error, match=re.escape(text)):
        m.refresh_measures_calibration(backend)
    assert not cache.exists()
