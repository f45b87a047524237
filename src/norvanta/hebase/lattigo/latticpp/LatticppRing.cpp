#include <stdexcept>

#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/hebase/lattigo/latticpp/LatticppCall.h"

namespace latticpp {

using detail::call;
using detail::check;
using detail::own;

Ring ringQ(const Parameters& p) { return own<Ring>(call(lattigo_ringQ, p.getRawHandle())); }
Ring ringP(const Parameters& p) { return own<Ring>(call(lattigo_ringP, p.getRawHandle())); }
RingQP ringQP(const Parameters& p) { return own<RingQP>(call(lattigo_ringQP, p.getRawHandle())); }
Poly polyQ(const PolyQP& poly) { return own<Poly>(call(lattigo_polyQ, poly.getRawHandle())); }
Poly polyP(const PolyQP& poly) { return own<Poly>(call(lattigo_polyP, poly.getRawHandle())); }

void copyLvl(int64_t level, const Poly& src, const Poly& dst)
{
  check(call(lattigo_copyLvl, level, src.getRawHandle(), dst.getRawHandle()));
}
void copyLvlToOtherLvl(int64_t srcLevel, int64_t dstLevel, const Poly& src, const Poly& dst)
{
  check(call(lattigo_copyLvlToOtherLvl, srcLevel, dstLevel, src.getRawHandle(), dst.getRawHandle()));
}
void copyPoly(const Poly& src, const Poly& dst)
{
  check(call(lattigo_copyPoly, src.getRawHandle(), dst.getRawHandle()));
}
void copyPolyQP(const PolyQP& src, const PolyQP& dst)
{
  check(call(lattigo_copyPolyQP, src.getRawHandle(), dst.getRawHandle()));
}
void ringQPAddLvl(const RingQP& ring, int64_t levelQ, int64_t levelP, const PolyQP& a,
                  const PolyQP& b, const PolyQP& out)
{
  check(call(lattigo_ringQPAddLvl, ring.getRawHandle(), levelQ, levelP, a.getRawHandle(), b.getRawHandle(),
                             out.getRawHandle()));
}
void modUpQtoP(const BasisExtender& be, int64_t levelQ, int64_t levelP, const Poly& polyQ,
               const Poly& polyP)
{
  check(call(lattigo_modUpQtoP, be.getRawHandle(), levelQ, levelP, polyQ.getRawHandle(), polyP.getRawHandle()));
}
void nttLvlRing(const Ring& ring, int64_t level, const Poly& in, const Poly& out)
{
  check(call(lattigo_nttLvlRing, ring.getRawHandle(), level, in.getRawHandle(), out.getRawHandle()));
}
void invNTTLvlRing(const Ring& ring, int64_t level, const Poly& in, const Poly& out)
{
  check(call(lattigo_invNTTLvlRing, ring.getRawHandle(), level, in.getRawHandle(), out.getRawHandle()));
}
void nttLvlRingQP(const RingQP& ring, int64_t levelQ, int64_t levelP, const PolyQP& in,
                  const PolyQP& out)
{
  check(call(lattigo_nttLvlRingQP, ring.getRawHandle(), levelQ, levelP, in.getRawHandle(), out.getRawHandle()));
}
void invNTTLvlRingQP(const RingQP& ring, int64_t levelQ, int64_t levelP, const PolyQP& in,
                     const PolyQP& out)
{
  check(call(lattigo_invNTTLvlRingQP, ring.getRawHandle(), levelQ, levelP, in.getRawHandle(), out.getRawHandle()));
}
void mFormLvlRing(const Ring& ring, int64_t level, const Poly& in, const Poly& out)
{
  check(call(lattigo_mFormLvlRing, ring.getRawHandle(), level, in.getRawHandle(), out.getRawHandle()));
}
void invMFormLvlRing(const Ring& ring, int64_t level, const Poly& in, const Poly& out)
{
  check(call(lattigo_invMFormLvlRing, ring.getRawHandle(), level, in.getRawHandle(), out.getRawHandle()));
}
void mFormLvlRingQP(const RingQP& ring, int64_t levelQ, int64_t levelP, const PolyQP& in,
                    const PolyQP& out)
{
  check(call(lattigo_mFormLvlRingQP, ring.getRawHandle(), levelQ, levelP, in.getRawHandle(), out.getRawHandle()));
}
void invMFormLvlRingQP(const RingQP& ring, int64_t levelQ, int64_t levelP, const PolyQP& in,
                       const PolyQP& out)
{
  check(call(lattigo_invMFormLvlRingQP, ring.getRawHandle(), levelQ, levelP, in.getRawHandle(),
                                  out.getRawHandle()));
}
void permuteNTTWithIndexLvl(const Ring& ring, int64_t level, const Poly& in,
                            const std::vector<uint64_t>& index, const Poly& out)
{
  check(call(lattigo_permuteNTTWithIndexLvl, ring.getRawHandle(), level, in.getRawHandle(),
                                       const_cast<uint64_t*>(index.data()), index.size(),
                                       out.getRawHandle()));
}
void mulCoeffsMontgomeryAndAddLvl(const RingQP& ring, int64_t levelQ, int64_t levelP,
                                  const PolyQP& a, const PolyQP& b, const PolyQP& out)
{
  check(call(lattigo_mulCoeffsMontgomeryAndAddLvl, ring.getRawHandle(), levelQ, levelP, a.getRawHandle(),
                                             b.getRawHandle(), out.getRawHandle()));
}
void mulCoeffsMontgomeryAndAddLvlRing(const Ring& ring, int64_t level, const Poly& a, const Poly& b,
                                      const Poly& out)
{
  check(call(lattigo_mulCoeffsMontgomeryAndAddLvlRing, ring.getRawHandle(), level, a.getRawHandle(),
                                                 b.getRawHandle(), out.getRawHandle()));
}
std::vector<uint64_t> permuteNTTIndex(const Ring& ring, uint64_t galEl)
{
  int64_t n = ringN(ring);
  std::vector<uint64_t> index(static_cast<size_t>(n), 0);
  check(call(lattigo_permuteNTTIndex, ring.getRawHandle(), galEl, index.data(), index.size()));
  return index;
}
std::vector<uint64_t> galoisElementsForRowInnerSum(const Parameters& p)
{
  std::vector<uint64_t> out(static_cast<size_t>(logN(p) + 1), 0);
  check(call(lattigo_galoisElementsForRowInnerSum, p.getRawHandle(), out.data(), out.size()));
  return out;
}

} // namespace latticpp
