"""The module-level loaders of models, encoders and statistic outputs: each result comes
back as its own class, and what is not the expected object is refused."""
import gc
import sys

import pytest

import _pynorvanta_cppwrappers as m
from he_models import logistic_regression, requirements


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """Contexts and the saved forms of a model, its encoder and a statistic output."""
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(16, 30, 40, 20))
    plain = logistic_regression(3)
    profile = m.HeModel.compile(plain, requirements())
    profile.set_not_secure_mockup()
    mhe = m.HeModel.create_context(profile)
    model = plain.get_empty_he_model(mhe)
    model.encode_encrypt(plain, profile)
    csv = tmp_path_factory.mktemp("csv") / "d.csv"
    csv.write_text("x,y\n1,2\n2,4.5\n3,5.5\n")
    data = m.AnalysisData(he)
    data.encode_encrypt(m.AnalysisDataPlain(str(csv)))
    stat = m.SimpleStats(he)
    stat.set_metadata(data.get_metadata())
    stat.add_data(data)
    return {"he": he, "mhe": mhe, "model": model.save_to_buffer(),
            "encoder": model.create_model_io_encoder().save_to_buffer(),
            "output": stat.compute().save_to_buffer()}


LOADERS = [("load_he_model", "model", "mhe", "LogisticRegression"),
           ("load_io_encoder", "encoder", "mhe", "ModelIoEncoder"),
           ("load_statistic_output", "output", "he", "SimpleStatsOutput")]


@pytest.mark.parametrize("loader, key, ctx, cls", LOADERS)
def test_bytes_and_file_forms_load_the_most_derived_class(saved, tmp_path, loader, key, ctx, cls):
    he, buf = saved[ctx], saved[key]
    obj = getattr(m, loader)(he, buf)
    assert type(obj) is getattr(m, cls) and obj.save_to_buffer() == buf
    path = tmp_path / "o.bin"
    path.write_bytes(buf)
    from_file = getattr(m, loader + "_from_file")(he, str(path))
    assert type(from_file) is type(obj) and from_file.save_to_buffer() == buf
    with pytest.raises(TypeError):
        getattr(m, loader)(he, bytearray(buf))
    with pytest.raises(TypeError):
        getattr(m, loader)(he, memoryview(buf))
    # A path is a file name as a str is.
    from_path = getattr(m, loader + "_from_file")(he, path)
    assert type(from_path) is type(obj) and from_path.save_to_buffer() == buf
    del from_path
    # Bytes left after the object are refused, naming their count.
    with pytest.raises(RuntimeError, match=r"\b3\b"):
        getattr(m, loader)(he, buf + b"xyz")
    with pytest.raises(RuntimeError):
        getattr(m, loader + "_from_file")(he, str(tmp_path / "missing.bin"))


@pytest.mark.parametrize("loader", ["load_he_model", "load_io_encoder", "load_statistic_output"])
def test_another_class_is_named_in_the_refusal(saved, loader):
    other = "encoder" if loader == "load_he_model" else "model"
    expected = {"load_he_model": "HeModel", "load_io_encoder": "ModelIoEncoder",
                "load_statistic_output": "StatisticOutput"}[loader]
    found = "ModelIoEncoder" if other == "encoder" else "LogisticRegression"
    with pytest.raises(RuntimeError,
                       match=f"Expected input to contain an object of type {expected}.*{found}"):
        getattr(m, loader)(saved["mhe"], saved[other])


@pytest.mark.parametrize("loader, key, ctx, cls", LOADERS)
def test_a_loaded_object_keeps_its_context_alive(saved, loader, key, ctx, cls):
    he = saved[ctx]
    refs = sys.getrefcount(he)
    loaded = getattr(m, loader)(he, saved[key])
    assert sys.getrefcount(he) == refs + 1
    del loaded
    gc.collect()
    assert sys.getrefcount(he) == refs


def test_a_model_loads_as_the_class_asked_for_or_is_refused(saved, tmp_path):
    he, buf = saved["mhe"], saved["model"]
    (tmp_path / "model.bin").write_bytes(buf)
    for cls in (m.LogisticRegression, m.HeModel):
        assert type(m.load_he_model(he, buf, cls)) is m.LogisticRegression
        assert type(m.load_he_model_from_file(he, tmp_path / "model.bin", cls)) is m.LogisticRegression
    with pytest.raises(TypeError, match="^load_he_model: the saved model is LogisticRegression, "
                                        "not NeuralNet; load it with that class"):
        m.load_he_model(he, buf, m.NeuralNet)
    with pytest.raises(TypeError, match="model_type must be HeModel or one of its classes"):
        m.load_he_model_from_file(he, tmp_path / "model.bin", m.LogisticRegressionPlain)
