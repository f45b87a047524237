"""Every call that takes a file or folder name takes a pathlib.Path (any os.PathLike) as
it takes a str: contexts, secret keys, tiles, tensors, data sets, models, encoders,
hyper-parameters, JSON settings, fields, tables, CSV data, model files read by
plain models, storages and the lazy-loading folder. A value that is no path is refused
naming the parameter and the types it takes."""
import os
import pathlib
import re

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from he_contexts import mockup
from he_models import encrypted_on_simulator, logistic_regression

HERE = pathlib.Path(__file__).resolve().parent
LR_JSON = HERE.parent / "ai" / "logistic_regression" / "data" / "breast_cancer_lr.json"
STUMP = HERE.parent / "ai" / "decision_tree" / "data" / "diabetes_sex_stump.json"
CSV = "a:NUM,b:HYBRID_BITWISE;8\n1,3\n2,5\n3,5\n"


def _context(he, tmp):
    he.save_to_file(tmp / "he.bin")
    assert type(m.load_he_context_from_file(tmp / "he.bin")) is m.MockupContext
    fresh = m.MockupContext()
    assert fresh.load_from_file(tmp / "he.bin") == os.path.getsize(tmp / "he.bin")
    he.save_to_file(tmp / "pf.bin", he.get_public_functions())


def _secret_key(he, tmp):
    he.save_secret_key_to_file(tmp / "sk.bin")
    public = m.load_he_context(he.save_to_buffer())
    public.load_secret_key_from_file(tmp / "sk.bin")


def _tiles(he, tmp):
    enc = m.Encoder(he)
    ct = enc.encode_encrypt([1.0, 2.0])
    ct.save_to_file(tmp / "ct.bin")
    np.testing.assert_allclose(enc.decrypt_decode_double(m.load_ctile_from_file(he, tmp / "ct.bin"))[:2],
                               [1.0, 2.0], atol=1e-6)
    again = enc.encode_encrypt([0.0])
    assert again.load_from_file(tmp / "ct.bin") > 0
    enc.encode([3.0]).save_to_file(tmp / "pt.bin")
    m.load_ptile_from_file(he, tmp / "pt.bin")


def _tensors_and_data(he, tmp):
    enc = m.TTEncoder(he)
    t = enc.encode_encrypt(m.TTShape([4, 8]), np.ones((2, 2)))
    t.save_to_file(tmp / "t.bin")
    m.load_ctiletensor_from_file(he, tmp / "t.bin")
    batch = m.EncryptedBatch(he)
    batch.add_item(t)
    d = m.EncryptedData(he)
    d.add_batch(batch)
    d.save_to_file(tmp / "d.bin")
    assert m.load_encrypted_data_from_file(he, tmp / "d.bin").get_num_batches() == 1


def _models(he, tmp):
    profile, mhe, model = encrypted_on_simulator(logistic_regression(3), batch=4)
    model.save_to_file(tmp / "model.bin")
    assert type(m.load_he_model_from_file(mhe, tmp / "model.bin")) is m.LogisticRegression
    model.create_model_io_encoder().save_to_file(tmp / "encoder.bin")
    m.load_io_encoder_from_file(mhe, tmp / "encoder.bin")
    data = m.EncryptedData(mhe)
    model.create_model_io_encoder().encode_encrypt(data, [np.zeros((4, 3))])
    data.save_to_file(tmp / "inputs.bin")
    assert model.load_encrypted_data_from_file(tmp / "inputs.bin").get_num_batches() == 1


def _model_files(he, tmp):
    hp = m.PlainModelHyperParams()
    assert type(m.PlainModel.create(hp, [LR_JSON])) is m.LogisticRegressionPlain
    m.LogisticRegressionPlain().init_from_files(hp, [LR_JSON])
    m.XGBoostPlain().init(hp, [STUMP.read_bytes()], [pathlib.Path("stump.json")])
    (tmp / "hp.json").write_text('{"verbose": true}')
    hp.load(tmp / "hp.json")
    assert hp.verbose is True


def _json_settings(he, tmp):
    pf = m.PublicFunctions()
    pf.save(tmp / "pf.json")
    pf.load(tmp / "pf.json")


def _tables_and_fields(he, tmp):
    (tmp / "t.csv").write_text(CSV)
    table = m.Table(he, tmp / "t.csv")
    field = table.create_compare_value(5, "b")
    assert field.save_to_file(tmp / "f.bin") == m.Field(he).load_from_file(tmp / "f.bin")
    (tmp / "x.csv").write_text("x,y\n1,2\n2,4.5\n")
    m.AnalysisDataPlain(tmp / "x.csv")


def _storage_and_lazy_folder(he, tmp):
    storage = m.FileStorage(tmp / "store", True)
    assert (tmp / "store").is_dir() and storage is not None
    req = m.HeRunRequirements()
    req.set_lazy_mode(m.LazyMode.LAZY_LOADING, tmp)
    assert "Lazy load dir: " + str(tmp) in str(req)


def _memory_sources(he, tmp):
    (tmp / "meminfo").write_text("MemAvailable: 1024 kB\n")
    have, limit = m.available_memory(meminfo=tmp / "meminfo", self_cgroup=tmp / "none",
                                     self_status=tmp / "none", address_space_limit=None)
    assert have is not None and have <= 1024 * 1024, (have, limit)


CASES = [_context, _secret_key, _tiles, _tensors_and_data, _models, _model_files,
         _json_settings, _tables_and_fields, _storage_and_lazy_folder, _memory_sources]


@pytest.mark.parametrize("case", CASES, ids=[c.__name__.strip("_") for c in CASES])
def test_a_pathlib_path_is_taken_wherever_a_file_name_is(case, tmp_path):
    case(mockup(), tmp_path)


@pytest.mark.parametrize("call, parameter", [
    (lambda he: he.save_to_file(3), "file_name"),
    (lambda he: m.load_he_context_from_file(None), "file_name"),
    (lambda he: m.PlainModel.create(m.PlainModelHyperParams(), [1.5]), "files[0]"),
])
def test_a_value_that_is_no_path_is_refused_naming_the_parameter(call, parameter):
    with pytest.raises(TypeError, match=re.escape(parameter) + r" must be str \| os\.PathLike\[str\], "
                                         r"not \w+ \(\S+ given\)\. "):
        call(mockup())


def test_a_nul_in_a_path_is_refused_by_the_library_as_in_a_str(tmp_path):
    with pytest.raises(ValueError, match="NUL"):
        mockup().save_secret_key_to_file(pathlib.PurePosixPath(str(tmp_path) + "/a\0b"))
