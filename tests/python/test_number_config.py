import pytest

import _pynorvanta_cppwrappers as m

S, G = m.NumberSize, m.NumberSigned


def test_enums():
    assert S(3) == S.SIZE_32_BIT and int(G.UNSIGNED) == 1
    assert S.SIZE_1_BIT.value == 0 and S.SIZE_1_BIT == 0
    assert not hasattr(m, "SIZE_8_BIT") and not hasattr(m, "UNSIGNED")


@pytest.mark.parametrize("build, message", [
    (lambda: m.NumberConfig.integer(S.SIZE_1_BIT, G.SIGNED), "A single bit cannot represent an integer"),
    (lambda: m.NumberConfig.fixed_point(S.SIZE_1_BIT, G.UNSIGNED, 0),
     "A single bit cannot represent a fixed point fraction"),
    (lambda: m.NumberConfig.fixed_point(S.SIZE_8_BIT, G.SIGNED, 8),
     "A fixed point fraction with 7 magnitude bits cannot contain 8 fractional part bits"),
    (lambda: m.NumberConfig.fixed_point(S.SIZE_8_BIT, G.UNSIGNED, 9),
     "A fixed point fraction with 8 magnitude bits cannot contain 9 fractional part bits"),
    (lambda: m.NumberConfig.floating_point(S.SIZE_8_BIT), "Floating point is supported for 16 or 32 bits only"),
])
def test_refused_formats(build, message):
    with pytest.raises(RuntimeError, match="^" + message):
        build()


@pytest.mark.parametrize("build", [
    lambda: m.NumberConfig.fixed_point(S(7), G.SIGNED, 1),
    lambda: m.NumberConfig.floating_point(S(7)),
])
def test_a_number_size_outside_its_members_never_reaches_a_format(build):
    with pytest.raises(ValueError, match="^7 is not a valid NumberSize: expected one of "):
        build()


def test_builders_and_saving():
    made = [m.NumberConfig.bit(), m.NumberConfig.integer(S.SIZE_16_BIT, G.UNSIGNED),
            m.NumberConfig.fixed_point(S.SIZE_8_BIT, G.SIGNED, 7),
            m.NumberConfig.fixed_point(size=S.SIZE_8_BIT, sign=G.UNSIGNED, fractional_part_bits=8),
            m.NumberConfig.floating_point(S.SIZE_16_BIT), m.NumberConfig.floating_point(S.SIZE_32_BIT)]
    for cfg in made:
        back = m.NumberConfig()
        back.load_from_buffer(cfg.save_to_buffer())
        assert back.save_to_buffer() == cfg.save_to_buffer()
    assert len({c.save_to_buffer() for c in made}) == len(made)
    for bad in ((3, 0), (S.SIZE_8_BIT, None)):
        with pytest.raises(TypeError):
            m.NumberConfig.integer(*bad)
    for bad in (-1, 1.0):
        with pytest.raises(TypeError):
            m.NumberConfig.fixed_point(S.SIZE_8_BIT, G.SIGNED, bad)
    with pytest.raises(TypeError):
        made[0].load_from_buffer(bytearray(made[1].save_to_buffer()))
