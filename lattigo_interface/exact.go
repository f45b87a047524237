package main

/*
#include <stdint.h>
*/
import "C"

import (
	"fmt"
	"math"
	"math/big"

	"github.com/tuneinsight/lattigo/v6/core/rlwe"
	"github.com/tuneinsight/lattigo/v6/schemes/ckks"
)

// Exports that let the caller choose scales exactly: complex encoding at a
// given scale, multiplication by a constant at a given scale, conjugation and
// the exact primes of a parameter set. The caller keeps every ciphertext of
// one level at one scale with them, so that additions need no scale matching.

// complexValues reads n values; im may be null for real values.
func complexValues(re, im *C.double, n int) ([]complex128, error) {
	if n > 0 && re == nil {
		return nil, fmt.Errorf("null values pointer for %d values", n)
	}
	out := make([]complex128, n)
	rs := cSlice(re, n)
	is := cSlice(im, n)
	for i := range out {
		r := float64(rs[i])
		var m float64
		if is != nil {
			m = float64(is[i])
		}
		if math.IsNaN(r) || math.IsInf(r, 0) || math.IsNaN(m) || math.IsInf(m, 0) {
			return nil, fmt.Errorf("value %d is %v%+vi; only finite values can be encoded", i, r, m)
		}
		out[i] = complex(r, m)
	}
	return out, nil
}

// lattigo_encodeComplexAtScale encodes 2^logLen complex values (real ones when
// im is null) into a new plaintext at a level and an absolute scale. A value
// whose scaled form does not fit half the modulus of the level is refused:
// lattigo would wrap it around and spoil its neighbours.
//
//export lattigo_encodeComplexAtScale
func lattigo_encodeComplexAtScale(eh C.uint64_t, re, im *C.double, logLen C.uint64_t, level C.int64_t, scale C.double) C.uint64_t {
	return newObject("lattigo_encodeComplexAtScale", func() (any, error) {
		ecd, err := getAs[*Encoder](uint64(eh), "encoder")
		if err != nil {
			return nil, err
		}
		if level < 0 || int(level) > ecd.params.MaxLevel() {
			return nil, fmt.Errorf("level %d out of range 0..%d", int64(level), ecd.params.MaxLevel())
		}
		if logLen > C.uint64_t(ecd.params.LogMaxSlots()) {
			return nil, fmt.Errorf("log2 length %d out of range 0..%d", uint64(logLen), ecd.params.LogMaxSlots())
		}
		s := float64(scale)
		if !(s >= 1) || math.IsInf(s, 0) {
			return nil, fmt.Errorf("scale %v is not finite and at least 1", s)
		}
		vals, err := complexValues(re, im, 1<<int(logLen))
		if err != nil {
			return nil, err
		}
		limit := logQAtLevel(ecd.params, int(level)) - 1
		for i, v := range vals {
			if a := math.Hypot(real(v), imag(v)); a != 0 && math.Log2(a)+math.Log2(s) >= limit {
				return nil, fmt.Errorf("value %d (%v) times scale %v exceeds 2^%.2f, half the modulus of level %d", i, v, s, limit, int64(level))
			}
		}
		pt := ckks.NewPlaintext(ecd.params, int(level))
		pt.Scale = rlwe.NewScale(s)
		pt.LogDimensions.Cols = int(logLen)
		return pt, ecd.ecd.Encode(vals, pt)
	})
}

// lattigo_decodeComplex writes 2^logSlots values of a plaintext to outRe and
// outIm (zeros beyond its own slots).
//
//export lattigo_decodeComplex
func lattigo_decodeComplex(eh, pth C.uint64_t, logSlots C.uint64_t, outRe, outIm *C.double) C.int {
	return run("lattigo_decodeComplex", func() error {
		vals, err := decodedSlots(eh, pth, logSlots)
		if err != nil {
			return err
		}
		if outRe == nil || outIm == nil {
			return fmt.Errorf("null output pointer")
		}
		dr, di := cSlice(outRe, 1<<int(logSlots)), cSlice(outIm, 1<<int(logSlots))
		for i := range dr {
			if i < len(vals) {
				dr[i], di[i] = C.double(real(vals[i])), C.double(imag(vals[i]))
			} else {
				dr[i], di[i] = 0, 0
			}
		}
		return nil
	})
}

// logQAtLevel is log2 of the product of the primes up to level, unrounded.
func logQAtLevel(p ckks.Parameters, level int) float64 {
	sum := 0.0
	for _, q := range p.Q()[:level+1] {
		sum += math.Log2(float64(q))
	}
	return sum
}

//export lattigo_logQAtLevel
func lattigo_logQAtLevel(h C.uint64_t, level C.int64_t, out *C.double) C.int {
	return queryDouble("lattigo_logQAtLevel", out, paramValue(h, func(p ckks.Parameters) (float64, error) {
		if level < 0 || int(level) > p.MaxLevel() {
			return 0, fmt.Errorf("level %d out of range 0..%d", int64(level), p.MaxLevel())
		}
		return logQAtLevel(p, int(level)), nil
	}))
}

//export lattigo_qiValue
func lattigo_qiValue(h C.uint64_t, i C.int64_t, out *C.uint64_t) C.int {
	return queryUint("lattigo_qiValue", out, paramValue(h, func(p ckks.Parameters) (uint64, error) {
		if i < 0 || int(i) >= p.QCount() {
			return 0, fmt.Errorf("prime index %d out of range 0..%d", int64(i), p.QCount()-1)
		}
		return p.Q()[i], nil
	}))
}

//export lattigo_piValue
func lattigo_piValue(h C.uint64_t, i C.int64_t, out *C.uint64_t) C.int {
	return queryUint("lattigo_piValue", out, paramValue(h, func(p ckks.Parameters) (uint64, error) {
		if i < 0 || int(i) >= p.PCount() {
			return 0, fmt.Errorf("prime index %d out of range 0..%d", int64(i), p.PCount()-1)
		}
		return p.P()[i], nil
	}))
}

// lattigo_multByConstAtScale multiplies by the integer nearest c * constScale
// and multiplies the scale by constScale: after a rescale the result has the
// scale the caller chose, not the one lattigo's own choice would give.
//
//export lattigo_multByConstAtScale
func lattigo_multByConstAtScale(evh, a C.uint64_t, c, constScale C.double, out C.uint64_t) C.int {
	return evalOp("lattigo_multByConstAtScale", evh, a, out, func(ev *Evaluator, x, o *rlwe.Ciphertext) error {
		if err := finite(c); err != nil {
			return err
		}
		s := float64(constScale)
		if !(s >= 1) || math.IsInf(s, 0) {
			return fmt.Errorf("constant scale %v is not finite and at least 1", s)
		}
		m, _ := new(big.Float).Mul(big.NewFloat(float64(c)), big.NewFloat(s)).Int(nil)
		// Int truncates; round half away from zero instead.
		frac := new(big.Float).Sub(new(big.Float).Mul(big.NewFloat(float64(c)), big.NewFloat(s)), new(big.Float).SetInt(m))
		if f, _ := frac.Float64(); f >= 0.5 {
			m.Add(m, big.NewInt(1))
		} else if f <= -0.5 {
			m.Sub(m, big.NewInt(1))
		}
		scale := x.Scale.Mul(rlwe.NewScale(s))
		if err := ev.eval.Mul(x, m, o); err != nil {
			return err
		}
		o.Scale = scale
		return nil
	})
}

//export lattigo_conjugate
func lattigo_conjugate(evh, a, out C.uint64_t) C.int {
	return evalOp("lattigo_conjugate", evh, a, out, func(ev *Evaluator, x, o *rlwe.Ciphertext) error {
		return ev.eval.Conjugate(x, o)
	})
}
