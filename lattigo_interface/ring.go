package main

/*
#include <stdint.h>
*/
import "C"

import (
	"fmt"

	"github.com/tuneinsight/lattigo/v6/core/rlwe"
	"github.com/tuneinsight/lattigo/v6/ring"
	"github.com/tuneinsight/lattigo/v6/ring/ringqp"
	"github.com/tuneinsight/lattigo/v6/schemes/ckks"
)

// CiphertextQP is one row of a key-switching key: two polynomials over QP,
// pointing into the key.
type CiphertextQP struct {
	value *rlwe.VectorQP
}

// keyMetaData is what every key row carries: keys live in NTT and Montgomery form.
var keyMetaData = rlwe.MetaData{CiphertextMetaData: rlwe.CiphertextMetaData{IsNTT: true, IsMontgomery: true}}

//export lattigo_ringQ
func lattigo_ringQ(p C.uint64_t) C.uint64_t {
	return paramsObject("lattigo_ringQ", p, func(params ckks.Parameters) (any, error) {
		return params.RingQ(), nil
	})
}

//export lattigo_ringP
func lattigo_ringP(p C.uint64_t) C.uint64_t {
	return paramsObject("lattigo_ringP", p, func(params ckks.Parameters) (any, error) {
		if params.RingP() == nil {
			return nil, fmt.Errorf("the parameters have no P modulus")
		}
		return params.RingP(), nil
	})
}

//export lattigo_ringQP
func lattigo_ringQP(p C.uint64_t) C.uint64_t {
	return paramsObject("lattigo_ringQP", p, func(params ckks.Parameters) (any, error) {
		r := params.RingQP()
		return r, nil
	})
}

//export lattigo_newRing
func lattigo_newRing(moduli *C.uint64_t, count C.uint64_t) C.uint64_t {
	return unsupportedObject("lattigo_newRing")
}

//export lattigo_polyQ
func lattigo_polyQ(h C.uint64_t) C.uint64_t {
	return newPart("lattigo_polyQ", func() (any, any, error) {
		p, err := getAs[*ringqp.Poly](uint64(h), "QP polynomial")
		if err != nil {
			return nil, nil, err
		}
		return &p.Q, p, nil
	})
}

//export lattigo_polyP
func lattigo_polyP(h C.uint64_t) C.uint64_t {
	return newPart("lattigo_polyP", func() (any, any, error) {
		p, err := getAs[*ringqp.Poly](uint64(h), "QP polynomial")
		if err != nil {
			return nil, nil, err
		}
		if p.P.Level() < 0 || len(p.P.Coeffs) == 0 {
			return nil, nil, fmt.Errorf("the polynomial has no P part")
		}
		return &p.P, p, nil
	})
}

//export lattigo_polyQPSecretKey
func lattigo_polyQPSecretKey(h C.uint64_t) C.uint64_t {
	return newPart("lattigo_polyQPSecretKey", func() (any, any, error) {
		sk, err := getAs[*rlwe.SecretKey](uint64(h), "secret key")
		if err != nil {
			return nil, nil, err
		}
		return &sk.Value, sk, nil
	})
}

//export lattigo_newPoly
func lattigo_newPoly(rh C.uint64_t) C.uint64_t {
	return newObject("lattigo_newPoly", func() (any, error) {
		r, err := getAs[*ring.Ring](uint64(rh), "ring")
		if err != nil {
			return nil, err
		}
		p := r.NewPoly()
		return &p, nil
	})
}

//export lattigo_newPolyQP
func lattigo_newPolyQP(p C.uint64_t) C.uint64_t {
	return paramsObject("lattigo_newPolyQP", p, func(params ckks.Parameters) (any, error) {
		r := params.RingQP()
		poly := r.NewPoly()
		return &poly, nil
	})
}

//export lattigo_copyNewPolyQP
func lattigo_copyNewPolyQP(h C.uint64_t) C.uint64_t {
	return newObject("lattigo_copyNewPolyQP", func() (any, error) {
		p, err := getAs[*ringqp.Poly](uint64(h), "QP polynomial")
		if err != nil {
			return nil, err
		}
		c := p.CopyNew()
		return c, nil
	})
}

//export lattigo_getCiphertextPoly
func lattigo_getCiphertextPoly(h C.uint64_t, i C.int64_t) C.uint64_t {
	return newPart("lattigo_getCiphertextPoly", func() (any, any, error) {
		ct, err := getAs[*rlwe.Ciphertext](uint64(h), "ciphertext")
		if err != nil {
			return nil, nil, err
		}
		if i < 0 || int(i) > ct.Degree() {
			return nil, nil, fmt.Errorf("polynomial index %d out of range 0..%d", int64(i), ct.Degree())
		}
		return &ct.Value[i], ct, nil
	})
}

//export lattigo_getPlaintextPoly
func lattigo_getPlaintextPoly(h C.uint64_t) C.uint64_t {
	return newPart("lattigo_getPlaintextPoly", func() (any, any, error) {
		pt, err := getAs[*rlwe.Plaintext](uint64(h), "plaintext")
		if err != nil {
			return nil, nil, err
		}
		return &pt.Value, pt, nil
	})
}

//export lattigo_numOfDecomp
func lattigo_numOfDecomp(h C.uint64_t, out *C.int64_t) C.int {
	return queryInt("lattigo_numOfDecomp", out, func() (int64, error) {
		k, err := getAs[*SwitchingKey](uint64(h), "switching key")
		if err != nil {
			return 0, err
		}
		return int64(k.BaseRNSDecompositionVectorSize()), nil
	})
}

//export lattigo_getCiphertextQP
func lattigo_getCiphertextQP(h C.uint64_t, i C.int64_t) C.uint64_t {
	return newPart("lattigo_getCiphertextQP", func() (any, any, error) {
		k, err := getAs[*SwitchingKey](uint64(h), "switching key")
		if err != nil {
			return nil, nil, err
		}
		if i < 0 || int(i) >= k.BaseRNSDecompositionVectorSize() {
			return nil, nil, fmt.Errorf("row %d out of range 0..%d", int64(i), k.BaseRNSDecompositionVectorSize()-1)
		}
		if len(k.Value[i]) != 1 {
			return nil, nil, fmt.Errorf("keys with a base-two decomposition are not supported")
		}
		return &CiphertextQP{&k.Value[i][0]}, k, nil
	})
}

//export lattigo_getCiphertextPolyQP
func lattigo_getCiphertextPolyQP(h C.uint64_t, j C.int64_t) C.uint64_t {
	return newPart("lattigo_getCiphertextPolyQP", func() (any, any, error) {
		row, err := getAs[*CiphertextQP](uint64(h), "key row")
		if err != nil {
			return nil, nil, err
		}
		if j < 0 || int(j) >= len(*row.value) {
			return nil, nil, fmt.Errorf("polynomial index %d out of range 0..%d", int64(j), len(*row.value)-1)
		}
		return &(*row.value)[j], row, nil
	})
}

type MetaData struct{ rlwe.MetaData }

//export lattigo_getCiphertextMetaData
func lattigo_getCiphertextMetaData(h C.uint64_t) C.uint64_t {
	return newObject("lattigo_getCiphertextMetaData", func() (any, error) {
		ct, err := getAs[*rlwe.Ciphertext](uint64(h), "ciphertext")
		if err != nil {
			return nil, err
		}
		return &MetaData{*ct.MetaData.CopyNew()}, nil
	})
}

//export lattigo_getCiphertextQPMetaData
func lattigo_getCiphertextQPMetaData(h C.uint64_t) C.uint64_t {
	return newObject("lattigo_getCiphertextQPMetaData", func() (any, error) {
		if _, err := getAs[*CiphertextQP](uint64(h), "key row"); err != nil {
			return nil, err
		}
		return &MetaData{keyMetaData}, nil
	})
}

// lattigo_setCiphertextMetaData takes over the domain flags (NTT, Montgomery)
// of md; the ciphertext keeps its scale and slot layout.
//
//export lattigo_setCiphertextMetaData
func lattigo_setCiphertextMetaData(h C.uint64_t, mdh C.uint64_t) C.int {
	return run("lattigo_setCiphertextMetaData", func() error {
		ct, md, err := args2[*rlwe.Ciphertext, *MetaData](h, "ciphertext", mdh, "metadata")
		if err != nil {
			return err
		}
		ct.IsNTT = md.IsNTT
		ct.IsMontgomery = md.IsMontgomery
		return nil
	})
}

//export lattigo_setCiphertextQPMetaData
func lattigo_setCiphertextQPMetaData(h C.uint64_t, mdh C.uint64_t) C.int {
	return run("lattigo_setCiphertextQPMetaData", func() error {
		if _, err := getAs[*CiphertextQP](uint64(h), "key row"); err != nil {
			return err
		}
		md, err := getAs[*MetaData](uint64(mdh), "metadata")
		if err != nil {
			return err
		}
		if !md.IsNTT {
			return fmt.Errorf("key rows are kept in NTT form")
		}
		return nil
	})
}

func checkLevel(level C.int64_t, p *ring.Poly, what string) error {
	if level < 0 || int(level) > p.Level() {
		return fmt.Errorf("level %d out of range 0..%d of the %s", int64(level), p.Level(), what)
	}
	return nil
}

// lattigo_copyLvl copies the rows 0..level of src into dst.
//
//export lattigo_copyLvl
func lattigo_copyLvl(level C.int64_t, src, dst C.uint64_t) C.int {
	return run("lattigo_copyLvl", func() error {
		s, d, err := args2[*ring.Poly, *ring.Poly](src, "source", dst, "destination")
		if err != nil {
			return err
		}
		if err := checkLevel(level, s, "source"); err != nil {
			return err
		}
		if err := checkLevel(level, d, "destination"); err != nil {
			return err
		}
		d.CopyLvl(int(level), *s)
		return nil
	})
}

// lattigo_copyLvlToOtherLvl copies the rows of src from srcLevel on into the
// rows of dst from dstLevel on, as many as both hold.
//
//export lattigo_copyLvlToOtherLvl
func lattigo_copyLvlToOtherLvl(srcLevel C.int64_t, dstLevel C.int64_t, src, dst C.uint64_t) C.int {
	return run("lattigo_copyLvlToOtherLvl", func() error {
		s, d, err := args2[*ring.Poly, *ring.Poly](src, "source", dst, "destination")
		if err != nil {
			return err
		}
		if err := checkLevel(srcLevel, s, "source"); err != nil {
			return err
		}
		if err := checkLevel(dstLevel, d, "destination"); err != nil {
			return err
		}
		if s.N() != d.N() {
			return fmt.Errorf("ring degrees %d and %d differ", s.N(), d.N())
		}
		for i, j := int(srcLevel), int(dstLevel); i <= s.Level() && j <= d.Level(); i, j = i+1, j+1 {
			copy(d.Coeffs[j], s.Coeffs[i])
		}
		return nil
	})
}

// lattigo_copyPoly copies the common rows of src into dst: a polynomial
// copied into one with more rows fills the lower rows only.
//
//export lattigo_copyPoly
func lattigo_copyPoly(src, dst C.uint64_t) C.int {
	return run("lattigo_copyPoly", func() error {
		s, d, err := args2[*ring.Poly, *ring.Poly](src, "source", dst, "destination")
		if err != nil {
			return err
		}
		if s.N() != d.N() {
			return fmt.Errorf("ring degrees %d and %d differ", s.N(), d.N())
		}
		d.CopyLvl(min(s.Level(), d.Level()), *s)
		return nil
	})
}

//export lattigo_copyPolyQP
func lattigo_copyPolyQP(src, dst C.uint64_t) C.int {
	return run("lattigo_copyPolyQP", func() error {
		s, d, err := args2[*ringqp.Poly, *ringqp.Poly](src, "source", dst, "destination")
		if err != nil {
			return err
		}
		if s.Q.N() != d.Q.N() {
			return fmt.Errorf("ring degrees %d and %d differ", s.Q.N(), d.Q.N())
		}
		d.Q.CopyLvl(min(s.Q.Level(), d.Q.Level()), s.Q)
		if len(s.P.Coeffs) > 0 && len(d.P.Coeffs) > 0 {
			d.P.CopyLvl(min(s.P.Level(), d.P.Level()), s.P)
		}
		return nil
	})
}

//export lattigo_newBasisExtender
func lattigo_newBasisExtender(qh, ph C.uint64_t) C.uint64_t {
	return newObject("lattigo_newBasisExtender", func() (any, error) {
		rq, rp, err := args2[*ring.Ring, *ring.Ring](qh, "ring Q", ph, "ring P")
		if err != nil {
			return nil, err
		}
		return ring.NewBasisExtender(rq, rp), nil
	})
}

//export lattigo_modUpQtoP
func lattigo_modUpQtoP(beh C.uint64_t, levelQ, levelP C.int64_t, pq, pp C.uint64_t) C.int {
	return run("lattigo_modUpQtoP", func() error {
		be, q, p, err := args3[*ring.BasisExtender, *ring.Poly, *ring.Poly](beh, "basis extender", pq, "Q polynomial", pp, "P polynomial")
		if err != nil {
			return err
		}
		if err := checkLevel(levelQ, q, "Q polynomial"); err != nil {
			return err
		}
		if err := checkLevel(levelP, p, "P polynomial"); err != nil {
			return err
		}
		be.ModUpQtoP(int(levelQ), int(levelP), *q, *p)
		return nil
	})
}

func ringOp(op string, rh C.uint64_t, level C.int64_t, in, out C.uint64_t, f func(r *ring.Ring, a, b ring.Poly)) C.int {
	return run(op, func() error {
		r, a, b, err := args3[*ring.Ring, *ring.Poly, *ring.Poly](rh, "ring", in, "input", out, "output")
		if err != nil {
			return err
		}
		if level < 0 || int(level) > r.Level() || int(level) > a.Level() || int(level) > b.Level() || a.N() != r.N() || b.N() != r.N() {
			return fmt.Errorf("level %d or ring degree does not fit the ring and polynomials", int64(level))
		}
		f(r.AtLevel(int(level)), *a, *b)
		return nil
	})
}

func ringQPOp(op string, rh C.uint64_t, levelQ, levelP C.int64_t, in, out C.uint64_t, f func(r ringqp.Ring, a, b ringqp.Poly)) C.int {
	return run(op, func() error {
		r, a, b, err := args3[*ringqp.Ring, *ringqp.Poly, *ringqp.Poly](rh, "QP ring", in, "input", out, "output")
		if err != nil {
			return err
		}
		if levelQ < 0 || int(levelQ) > r.LevelQ() || int(levelQ) > a.Q.Level() || int(levelQ) > b.Q.Level() ||
			levelP < 0 || int(levelP) > r.LevelP() || int(levelP) > a.P.Level() || int(levelP) > b.P.Level() {
			return fmt.Errorf("levels (%d, %d) do not fit the ring and polynomials", int64(levelQ), int64(levelP))
		}
		f(r.AtLevel(int(levelQ), int(levelP)), *a, *b)
		return nil
	})
}

//export lattigo_nttLvlRing
func lattigo_nttLvlRing(r C.uint64_t, level C.int64_t, in, out C.uint64_t) C.int {
	return ringOp("lattigo_nttLvlRing", r, level, in, out, func(r *ring.Ring, a, b ring.Poly) { r.NTT(a, b) })
}

//export lattigo_invNTTLvlRing
func lattigo_invNTTLvlRing(r C.uint64_t, level C.int64_t, in, out C.uint64_t) C.int {
	return ringOp("lattigo_invNTTLvlRing", r, level, in, out, func(r *ring.Ring, a, b ring.Poly) { r.INTT(a, b) })
}

//export lattigo_mFormLvlRing
func lattigo_mFormLvlRing(r C.uint64_t, level C.int64_t, in, out C.uint64_t) C.int {
	return ringOp("lattigo_mFormLvlRing", r, level, in, out, func(r *ring.Ring, a, b ring.Poly) { r.MForm(a, b) })
}

//export lattigo_invMFormLvlRing
func lattigo_invMFormLvlRing(r C.uint64_t, level C.int64_t, in, out C.uint64_t) C.int {
	return ringOp("lattigo_invMFormLvlRing", r, level, in, out, func(r *ring.Ring, a, b ring.Poly) { r.IMForm(a, b) })
}

//export lattigo_nttLvlRingQP
func lattigo_nttLvlRingQP(r C.uint64_t, levelQ, levelP C.int64_t, in, out C.uint64_t) C.int {
	return ringQPOp("lattigo_nttLvlRingQP", r, levelQ, levelP, in, out, func(r ringqp.Ring, a, b ringqp.Poly) { r.NTT(a, b) })
}

//export lattigo_invNTTLvlRingQP
func lattigo_invNTTLvlRingQP(r C.uint64_t, levelQ, levelP C.int64_t, in, out C.uint64_t) C.int {
	return ringQPOp("lattigo_invNTTLvlRingQP", r, levelQ, levelP, in, out, func(r ringqp.Ring, a, b ringqp.Poly) { r.INTT(a, b) })
}

//export lattigo_mFormLvlRingQP
func lattigo_mFormLvlRingQP(r C.uint64_t, levelQ, levelP C.int64_t, in, out C.uint64_t) C.int {
	return ringQPOp("lattigo_mFormLvlRingQP", r, levelQ, levelP, in, out, func(r ringqp.Ring, a, b ringqp.Poly) { r.MForm(a, b) })
}

//export lattigo_invMFormLvlRingQP
func lattigo_invMFormLvlRingQP(r C.uint64_t, levelQ, levelP C.int64_t, in, out C.uint64_t) C.int {
	return ringQPOp("lattigo_invMFormLvlRingQP", r, levelQ, levelP, in, out, func(r ringqp.Ring, a, b ringqp.Poly) { r.IMForm(a, b) })
}

//export lattigo_ringQPAddLvl
func lattigo_ringQPAddLvl(r C.uint64_t, levelQ, levelP C.int64_t, a, b, out C.uint64_t) C.int {
	return unsupported("lattigo_ringQPAddLvl")
}

//export lattigo_mulCoeffsMontgomeryAndAddLvl
func lattigo_mulCoeffsMontgomeryAndAddLvl(r C.uint64_t, levelQ, levelP C.int64_t, a, b, out C.uint64_t) C.int {
	return unsupported("lattigo_mulCoeffsMontgomeryAndAddLvl")
}

//export lattigo_mulCoeffsMontgomeryAndAddLvlRing
func lattigo_mulCoeffsMontgomeryAndAddLvlRing(r C.uint64_t, level C.int64_t, a, b, out C.uint64_t) C.int {
	return unsupported("lattigo_mulCoeffsMontgomeryAndAddLvlRing")
}

// lattigo_permuteNTTIndex fills out (room for n values) with the NTT-domain
// index of the automorphism galEl; n must be the ring degree.
//
//export lattigo_permuteNTTIndex
func lattigo_permuteNTTIndex(rh C.uint64_t, galEl C.uint64_t, out *C.uint64_t, n C.uint64_t) C.int {
	return run("lattigo_permuteNTTIndex", func() error {
		r, err := getAs[*ring.Ring](uint64(rh), "ring")
		if err != nil {
			return err
		}
		if int(n) != r.N() || out == nil {
			return fmt.Errorf("room for %d values given, the ring degree is %d", uint64(n), r.N())
		}
		idx, err := ring.AutomorphismNTTIndex(r.N(), r.NthRoot(), uint64(galEl))
		if err != nil {
			return err
		}
		dst := cSlice(out, r.N())
		for i, v := range idx {
			dst[i] = C.uint64_t(v)
		}
		return nil
	})
}

//export lattigo_permuteNTTWithIndexLvl
func lattigo_permuteNTTWithIndexLvl(rh C.uint64_t, level C.int64_t, in C.uint64_t, index *C.uint64_t, n C.uint64_t, out C.uint64_t) C.int {
	return ringOp("lattigo_permuteNTTWithIndexLvl", rh, level, in, out, func(r *ring.Ring, a, b ring.Poly) {
		if int(n) != r.N() || index == nil {
			panic(fmt.Errorf("index of %d entries for ring degree %d", uint64(n), r.N()))
		}
		idx := make([]uint64, r.N())
		for i, v := range cSlice(index, r.N()) {
			if uint64(v) >= uint64(r.N()) {
				panic(fmt.Errorf("index entry %d out of range", uint64(v)))
			}
			idx[i] = uint64(v)
		}
		r.AutomorphismNTTWithIndex(a, idx, b)
	})
}

//export lattigo_galoisElementsForRowInnerSum
func lattigo_galoisElementsForRowInnerSum(p C.uint64_t, out *C.uint64_t, n C.uint64_t) C.int {
	return unsupported("lattigo_galoisElementsForRowInnerSum")
}

//export lattigo_newUniformSampler
func lattigo_newUniformSampler(seed *C.uint8_t, n C.uint64_t, r C.uint64_t) C.uint64_t {
	return unsupportedObject("lattigo_newUniformSampler")
}

//export lattigo_newPlaintextFromPoly
func lattigo_newPlaintextFromPoly(p C.uint64_t) C.uint64_t {
	return unsupportedObject("lattigo_newPlaintextFromPoly")
}

//export lattigo_newCiphertextQP
func lattigo_newCiphertextQP(p C.uint64_t) C.uint64_t {
	return unsupportedObject("lattigo_newCiphertextQP")
}

//export lattigo_copyNewCiphertextQP
func lattigo_copyNewCiphertextQP(h C.uint64_t) C.uint64_t {
	return unsupportedObject("lattigo_copyNewCiphertextQP")
}

//export lattigo_setCiphertextQP
func lattigo_setCiphertextQP(key C.uint64_t, i C.int64_t, row C.uint64_t) C.int {
	return unsupported("lattigo_setCiphertextQP")
}
