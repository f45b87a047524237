/*
 * Thin wrappers that run polynomial and ring operations of the interface library on the objects
 * behind C++ handles. A wrapper takes the raw handles out of its arguments and passes them through
 * call, which refuses to run in a forked child and checks the memory guard band first. Results
 * come back in two ways: a new object arrives as a handle that own wraps, throwing on 0, while an
 * operation on existing objects returns a status that check turns into an exception when it is not
 * 0. Output polynomials are const references because only the object behind the handle changes, so
 * const does not mean that an argument is left as it was.
 */
#include <stdexcept>

#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/hebase/lattigo/latticpp/LatticppCall.h"

namespace latticpp {

using detail::call;
using detail::check;
using detail::own;

// Raw handles are plain integers, so the compiler cannot tell a ring's from a polynomial's: the
// order of arguments in each call has to be checked by eye against the interface.
Ring ringQ(const Parameters& p) { return own<Ring>(call(LATTIGO_FN(lattigo_ringQ), p.getRawHandle())); }
Ring ringP(const Parameters& p) { return own<Ring>(call(LATTIGO_FN(lattigo_ringP), p.getRawHandle())); }
RingQP ringQP(const Parameters& p) { return own<RingQP>(call(LATTIGO_FN(lattigo_ringQP), p.getRawHandle())); }
Poly polyQ(const PolyQP& poly) { return own<Poly>(call(LATTIGO_FN(lattigo_polyQ), poly.getRawHandle())); }
Poly polyP(const PolyQP& poly) { return own<Poly>(call(LATTIGO_FN(lattigo_polyP), poly.getRawHandle())); }

void copyLvl(int64_t level, const Poly& src, const Poly& dst)
{
  check(call(LATTIGO_FN(lattigo_copyLvl), level, src.getRawHandle(), dst.getRawHandle()));
}
// Source and destination each have their own level here, whereas copyLvl applies a single level to
// both.
void copyLvlToOtherLvl(int64_t srcLevel, int64_t dstLevel, const Poly& src, const Poly& dst)
{
  check(call(LATTIGO_FN(lattigo_copyLvlToOtherLvl), srcLevel, dstLevel, src.getRawHandle(), dst.getRawHandle()));
}
void copyPoly(const Poly& src, const Poly& dst)
{
  check(call(LATTIGO_FN(lattigo_copyPoly), src.getRawHandle(), dst.getRawHandle()));
}
void copyPolyQP(const PolyQP& src, const PolyQP& dst)
{
  check(call(LATTIGO_FN(lattigo_copyPolyQP), src.getRawHandle(), dst.getRawHandle()));
}
// A QP polynomial has a part over Q and a part over P, so the QP operations take a level for each.
// Both are int64_t, and swapping them compiles without a warning.
void ringQPAddLvl(const RingQP& ring, int64_t levelQ, int64_t levelP, const PolyQP& a,
                  const PolyQP& b, const PolyQP& out)
{
  check(call(LATTIGO_FN(lattigo_ringQPAddLvl), ring.getRawHandle(), levelQ, levelP, a.getRawHandle(), b.getRawHandle(),
                             out.getRawHandle()));
}
// Reads polyQ and writes its extension to the P basis into polyP; the levels say how much of each
// basis takes part.
void modUpQtoP(const BasisExtender& be, int64_t levelQ, int64_t levelP, const Poly& polyQ,
               const Poly& polyP)
{
  check(call(LATTIGO_FN(lattigo_modUpQtoP), be.getRawHandle(), levelQ, levelP, polyQ.getRawHandle(), polyP.getRawHandle()));
}
void nttLvlRing(const Ring& ring, int64_t level, const Poly& in, const Poly& out)
{
  check(call(LATTIGO_FN(lattigo_nttLvlRing), ring.getRawHandle(), level, in.getRawHandle(), out.getRawHandle()));
}
void invNTTLvlRing(const Ring& ring, int64_t level, const Poly& in, const Poly& out)
{
  check(call(LATTIGO_FN(lattigo_invNTTLvlRing), ring.getRawHandle(), level, in.getRawHandle(), out.getRawHandle()));
}
void nttLvlRingQP(const RingQP& ring, int64_t levelQ, int64_t levelP, const PolyQP& in,
                  const PolyQP& out)
{
  check(call(LATTIGO_FN(lattigo_nttLvlRingQP), ring.getRawHandle(), levelQ, levelP, in.getRawHandle(), out.getRawHandle()));
}
void invNTTLvlRingQP(const RingQP& ring, int64_t levelQ, int64_t levelP, const PolyQP& in,
                     const PolyQP& out)
{
  check(call(LATTIGO_FN(lattigo_invNTTLvlRingQP), ring.getRawHandle(), levelQ, levelP, in.getRawHandle(), out.getRawHandle()));
}
// Montgomery form stores x as x·R modulo each prime. The Montgomery product of a·R and b is
// a·R·b/R = a·b, so converting one factor is enough to get a plain product from the
// multiplications below.
void mFormLvlRing(const Ring& ring, int64_t level, const Poly& in, const Poly& out)
{
  check(call(LATTIGO_FN(lattigo_mFormLvlRing), ring.getRawHandle(), level, in.getRawHandle(), out.getRawHandle()));
}
void invMFormLvlRing(const Ring& ring, int64_t level, const Poly& in, const Poly& out)
{
  check(call(LATTIGO_FN(lattigo_invMFormLvlRing), ring.getRawHandle(), level, in.getRawHandle(), out.getRawHandle()));
}
void mFormLvlRingQP(const RingQP& ring, int64_t levelQ, int64_t levelP, const PolyQP& in,
                    const PolyQP& out)
{
  check(call(LATTIGO_FN(lattigo_mFormLvlRingQP), ring.getRawHandle(), levelQ, levelP, in.getRawHandle(), out.getRawHandle()));
}
void invMFormLvlRingQP(const RingQP& ring, int64_t levelQ, int64_t levelP, const PolyQP& in,
                       const PolyQP& out)
{
  check(call(LATTIGO_FN(lattigo_invMFormLvlRingQP), ring.getRawHandle(), levelQ, levelP, in.getRawHandle(),
                                  out.getRawHandle()));
}
void permuteNTTWithIndexLvl(const Ring& ring, int64_t level, const Poly& in,
                            const std::vector<uint64_t>& index, const Poly& out)
{
  // The const_cast only fits the pointer type of the C interface. The length travels with the
  // pointer, as the library cannot see the vector's size.
  check(call(LATTIGO_FN(lattigo_permuteNTTWithIndexLvl), ring.getRawHandle(), level, in.getRawHandle(),
                                       const_cast<uint64_t*>(index.data()), index.size(),
                                       out.getRawHandle()));
}
// Adds the products to what out already holds, so out must start from a meaningful value, such as
// zero or an earlier partial sum.
void mulCoeffsMontgomeryAndAddLvl(const RingQP& ring, int64_t levelQ, int64_t levelP,
                                  const PolyQP& a, const PolyQP& b, const PolyQP& out)
{
  check(call(LATTIGO_FN(lattigo_mulCoeffsMontgomeryAndAddLvl), ring.getRawHandle(), levelQ, levelP, a.getRawHandle(),
                                             b.getRawHandle(), out.getRawHandle()));
}
void mulCoeffsMontgomeryAndAddLvlRing(const Ring& ring, int64_t level, const Poly& a, const Poly& b,
                                      const Poly& out)
{
  check(call(LATTIGO_FN(lattigo_mulCoeffsMontgomeryAndAddLvlRing), ring.getRawHandle(), level, a.getRawHandle(),
                                                 b.getRawHandle(), out.getRawHandle()));
}
std::vector<uint64_t> permuteNTTIndex(const Ring& ring, uint64_t galEl)
{
  int64_t n = ringN(ring);
  // The library writes through a bare pointer, so the vector needs its full size beforehand, not
  // just reserved capacity: one entry per coefficient, 8192 for a ring with N = 8192.
  std::vector<uint64_t> index(static_cast<size_t>(n), 0);
  check(call(LATTIGO_FN(lattigo_permuteNTTIndex), ring.getRawHandle(), galEl, index.data(), index.size()));
  return index;
}
std::vector<uint64_t> galoisElementsForRowInnerSum(const Parameters& p)
{
  // Room for logN + 1 elements, for example 14 when logN is 13. The size is passed along with the
  // pointer, and a failure throws before the zero-filled vector can be returned.
  std::vector<uint64_t> out(static_cast<size_t>(logN(p) + 1), 0);
  check(call(LATTIGO_FN(lattigo_galoisElementsForRowInnerSum), p.getRawHandle(), out.data(), out.size()));
  return out;
}

} // namespace latticpp
