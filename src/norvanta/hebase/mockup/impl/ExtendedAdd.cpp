#include "norvanta/hebase/mockup/impl/ExtendedAdd.h"
#include "norvanta/hebase/mockup/impl/ExtendedBits.h"

#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 takes the undefined pass-through operand of some AVX-512 intrinsics for
// an uninitialised variable (its bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define NORVANTA_EXTENDED_ADD_SIMD 1
#endif

namespace norvanta {
namespace extended_add {

namespace {

void plainAdd(long double* a, const long double* b, size_t n, bool subtract)
{
  if (subtract) {
    for (size_t i = 0; i < n; ++i)
      a[i] -= b[i];
  } else {
    for (size_t i = 0; i < n; ++i)
      a[i] += b[i];
  }
}

#ifdef NORVANTA_EXTENDED_ADD_SIMD

// The floating-point unit's 80-bit loads and stores bound its additions at about
// seven cycles per value. Integer vector units can add extended numbers from their
// encodings instead: eight at a time, exactly as the unit rounds (to nearest, ties
// to even, 64-bit significand). That path takes normal numbers and zeros whose sum
// is a normal number or zero; a block of eight with anything else (infinities,
// NaNs, subnormals, unsupported encodings, overflow, underflow) is added by the
// unit itself. Four more values per block go to the unit in any case, since its
// work overlaps with the vector units'.
constexpr size_t VECTOR_BLOCK = 8;
constexpr size_t UNIT_BLOCK = 4;

__attribute__((target("avx512f,avx512cd"))) void vectorAdd(long double* a, const long double* b,
                                                            size_t n, bool subtract)
{
  // Each 64-byte vector holds four values: significand, then sign and exponent
  // word with padding. These gather the significands and the words of two vectors.
  const __m512i significands = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i words = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
  const __m512i lowHalf = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
  const __m512i highHalf = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
  const __m512i exponentMask = _mm512_set1_epi64(0x7fff);
  const __m512i wordMask = _mm512_set1_epi64(0xffff);
  const __m512i signBit = _mm512_set1_epi64(0x8000);
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i top = _mm512_set1_epi64(int64_t(uint64_t(1) << 63));
  const __m512i maxNormal = _mm512_set1_epi64(0x7ffe);
  const __m512i c64 = _mm512_set1_epi64(64);
  const __m512i c128 = _mm512_set1_epi64(128);
  // A smaller operand more than 65 places below the larger only matters through
  // its sticky bit; capping the distance keeps every shift count meaningful.
  const __m512i maxDistance = _mm512_set1_epi64(100);
  const __m512i negateB = subtract ? signBit : zero;

  size_t i = 0;
  for (; i + VECTOR_BLOCK + UNIT_BLOCK <= n; i += VECTOR_BLOCK + UNIT_BLOCK) {
    plainAdd(a + i + VECTOR_BLOCK, b + i + VECTOR_BLOCK, UNIT_BLOCK, subtract);

    const __m512i a0 = _mm512_loadu_si512(a + i), a1 = _mm512_loadu_si512(a + i + 4);
    const __m512i b0 = _mm512_loadu_si512(b + i), b1 = _mm512_loadu_si512(b + i + 4);
    const __m512i mA = _mm512_permutex2var_epi64(a0, significands, a1);
    const __m512i wA = _mm512_permutex2var_epi64(a0, words, a1);
    const __m512i mB = _mm512_permutex2var_epi64(b0, significands, b1);
    const __m512i wB = _mm512_xor_si512(_mm512_permutex2var_epi64(b0, words, b1), negateB);
    const __m512i eA = _mm512_and_si512(wA, exponentMask);
    const __m512i eB = _mm512_and_si512(wB, exponentMask);

    // Normal: exponent 1 to 0x7ffe and the integer bit set. Zero: all bits clear.
    const __m512i zA = _mm512_or_si512(eA, mA), zB = _mm512_or_si512(eB, mB);
    const __mmask8 fitA =
        (_mm512_cmplt_epu64_mask(_mm512_sub_epi64(eA, one), maxNormal) &
         _mm512_cmplt_epi64_mask(mA, zero)) |
        _mm512_testn_epi64_mask(zA, zA);
    const __mmask8 fitB =
        (_mm512_cmplt_epu64_mask(_mm512_sub_epi64(eB, one), maxNormal) &
         _mm512_cmplt_epi64_mask(mB, zero)) |
        _mm512_testn_epi64_mask(zB, zB);

    // X is the operand of larger magnitude, Y the other; the result has X's sign.
    const __mmask8 aLarger =
        _mm512_cmpgt_epu64_mask(eA, eB) |
        (_mm512_cmpeq_epi64_mask(eA, eB) & _mm512_cmpge_epu64_mask(mA, mB));
    const __m512i eX = _mm512_mask_blend_epi64(aLarger, eB, eA);
    const __m512i eY = _mm512_mask_blend_epi64(aLarger, eA, eB);
    const __m512i mX = _mm512_mask_blend_epi64(aLarger, mB, mA);
    const __m512i mY = _mm512_mask_blend_epi64(aLarger, mA, mB);
    const __m512i sX = _mm512_and_si512(_mm512_mask_blend_epi64(aLarger, wB, wA), signBit);
    const __mmask8 opposite = _mm512_test_epi64_mask(_mm512_xor_si512(wA, wB), signBit);

    // Y aligned to X as a 128-bit significand (yHi, yLo), the bits shifted out
    // folded into the lowest bit: far below the rounding position, they can only
    // break a tie, which is all they must do.
    const __m512i d = _mm512_min_epu64(_mm512_sub_epi64(eX, eY), maxDistance);
    const __m512i yHi = _mm512_srlv_epi64(mY, d);
    __m512i yLo = _mm512_or_si512(_mm512_sllv_epi64(mY, _mm512_sub_epi64(c64, d)),
                                  _mm512_srlv_epi64(mY, _mm512_sub_epi64(d, c64)));
    const __m512i lost = _mm512_sllv_epi64(mY, _mm512_sub_epi64(c128, d));
    yLo = _mm512_mask_or_epi64(yLo, _mm512_test_epi64_mask(lost, lost), yLo, one);

    // Same signs: the magnitudes add, with at most one carry out.
    const __m512i sumHi = _mm512_add_epi64(mX, yHi);
    const __mmask8 carry = _mm512_cmplt_epu64_mask(sumHi, mX);
    const __m512i addHi =
        _mm512_mask_mov_epi64(sumHi, carry, _mm512_or_si512(_mm512_srli_epi64(sumHi, 1), top));
    const __m512i addLo = _mm512_mask_mov_epi64(
        yLo, carry,
        _mm512_or_si512(
            _mm512_or_si512(_mm512_srli_epi64(yLo, 1), _mm512_slli_epi64(sumHi, 63)),
            _mm512_and_si512(yLo, one)));
    const __m512i addE = _mm512_mask_add_epi64(eX, carry, eX, one);

    // Opposite signs: Y's magnitude is taken from X's and the difference shifted
    // up until its top bit is set.
    const __m512i subLo = _mm512_sub_epi64(zero, yLo);
    __m512i subHi = _mm512_sub_epi64(mX, yHi);
    subHi = _mm512_mask_sub_epi64(subHi, _mm512_test_epi64_mask(yLo, yLo), subHi, one);
    const __m512i lzHi = _mm512_lzcnt_epi64(subHi);
    const __m512i lz = _mm512_mask_add_epi64(lzHi, _mm512_testn_epi64_mask(subHi, subHi), lzHi,
                                             _mm512_lzcnt_epi64(subLo));
    const __m512i normHi = _mm512_or_si512(
        _mm512_or_si512(_mm512_sllv_epi64(subHi, lz),
                        _mm512_srlv_epi64(subLo, _mm512_sub_epi64(c64, lz))),
        _mm512_sllv_epi64(subLo, _mm512_sub_epi64(lz, c64)));
    const __m512i normLo = _mm512_sllv_epi64(subLo, lz);
    const __m512i normE = _mm512_sub_epi64(eX, lz);

    const __m512i hi = _mm512_mask_blend_epi64(opposite, addHi, normHi);
    const __m512i lo = _mm512_mask_blend_epi64(opposite, addLo, normLo);
    __m512i e = _mm512_mask_blend_epi64(opposite, addE, normE);

    // Round to nearest, ties to even; a carry out of the significand moves the
    // exponent up.
    const __mmask8 up = _mm512_cmpgt_epu64_mask(lo, top) |
                        (_mm512_cmpeq_epi64_mask(lo, top) & _mm512_test_epi64_mask(hi, one));
    __m512i r = _mm512_mask_add_epi64(hi, up, hi, one);
    const __mmask8 wrapped = _mm512_mask_testn_epi64_mask(up, r, r);
    r = _mm512_mask_mov_epi64(r, wrapped, top);
    e = _mm512_mask_add_epi64(e, wrapped, e, one);

    // An exact zero is +0, unless both operands were zeros of the same sign.
    const __mmask8 isZero = _mm512_testn_epi64_mask(r, r);
    e = _mm512_mask_mov_epi64(e, isZero, zero);
    const __m512i s = _mm512_mask_mov_epi64(sX, isZero & opposite, zero);
    const __mmask8 outOfRange =
        ~isZero & _mm512_cmpge_epu64_mask(_mm512_sub_epi64(e, one), maxNormal);

    if (__mmask8(~(fitA & fitB) | outOfRange)) {
      plainAdd(a + i, b + i, VECTOR_BLOCK, subtract);
      continue;
    }
    // The padding after each value stays as it was, as with the unit's store.
    const __m512i w = _mm512_ternarylogic_epi64(wA, _mm512_or_si512(s, e), wordMask, 0xd8);
    _mm512_storeu_si512(a + i, _mm512_permutex2var_epi64(r, lowHalf, w));
    _mm512_storeu_si512(a + i + 4, _mm512_permutex2var_epi64(r, highHalf, w));
  }
  plainAdd(a + i, b + i, n - i, subtract);
}

// The vector path matches the unit under its default control word only: 64-bit
// significands, rounding to nearest.
bool defaultControlWord()
{
  uint16_t cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return (cw & 0x0f00) == 0x0300;
}

bool vectorUnitsAvailable()
{
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512cd");
  }();
  return available;
}

#endif

} // namespace

void addInPlace(long double* a, const long double* b, size_t n, bool subtract)
{
#ifdef NORVANTA_EXTENDED_ADD_SIMD
  if (extended_bits::X87_FORMAT && vectorUnitsAvailable() && defaultControlWord()) {
    vectorAdd(a, b, n, subtract);
    return;
  }
#endif
  plainAdd(a, b, n, subtract);
}

} // namespace extended_add
} // namespace norvanta
