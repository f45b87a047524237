package main

/*
#include <stdint.h>
*/
import "C"

import (
	"fmt"
	"math"
	"unsafe"

	"github.com/tuneinsight/lattigo/v6/circuits/ckks/bootstrapping"
	"github.com/tuneinsight/lattigo/v6/ring"
	"github.com/tuneinsight/lattigo/v6/schemes/ckks"
	"github.com/tuneinsight/lattigo/v6/utils"
)

// Params is a CKKS parameter set.
type Params struct{ ckks.Parameters }

// BootstrapParams is a bootstrapping parameter set. The CKKS parameters that
// keys and ciphertexts of a bootstrappable context use are the full modulus
// chain of the circuit (its BootstrappingParameters): a ciphertext starts at
// the top of that chain and bootstrapping returns it to the top of the
// residual chain, which is a prefix of it.
type BootstrapParams struct{ bootstrapping.Parameters }

func repeat(v, n int) []int {
	out := make([]int, n)
	for i := range out {
		out[i] = v
	}
	return out
}

// Classical presets 0..4: slot count, depth, scale and first prime as the
// preset table of the backend lists them.
var classicalLiterals = []ckks.ParametersLiteral{
	{LogN: 12, LogQ: []int{37, 32}, LogP: []int{38}, LogDefaultScale: 32},
	{LogN: 13, LogQ: append([]int{33}, repeat(30, 5)...), LogP: []int{35}, LogDefaultScale: 30},
	{LogN: 14, LogQ: append([]int{45}, repeat(34, 9)...), LogP: []int{43, 43}, LogDefaultScale: 34},
	{LogN: 15, LogQ: append([]int{50}, repeat(40, 17)...), LogP: []int{50, 50, 50}, LogDefaultScale: 40},
	{LogN: 16, LogQ: append([]int{55}, repeat(45, 33)...), LogP: []int{55, 55, 55, 55}, LogDefaultScale: 45},
}

type bootstrapLiteralSet struct {
	residual ckks.ParametersLiteral
	circuit  bootstrapping.ParametersLiteral
}

// hierarchicalBootstrapLogQ is the modulus chain of the hierarchical
// bootstrapping contexts: ten residual primes, then the primes of the
// bootstrapping circuit (three of SlotsToCoeffs, eight of EvalMod, four of
// CoeffsToSlots).
var hierarchicalBootstrapLogQ = func() []int {
	q := append([]int{60}, repeat(40, 9)...)
	q = append(q, 39, 39, 39)
	q = append(q, repeat(60, 8)...)
	return append(q, 56, 56, 56, 56)
}()

// Insecure bootstrapping sets for tests: index toyFirst + k is the set named by
// toyOf[k] on the ring of degree 2^toyLogN[k]. lattigo's own tests bootstrap so, at
// rings far below any 128-bit set: the keys take seconds and megabytes instead of a
// minute and gigabytes.
const toyFirst = 5

var (
	toyOf   = []int{3, 2, 4}
	toyLogN = []int{12, 13, 12}
)

// hierarchicalToy is the insecure set of hierarchical bootstrapping.
const hierarchicalToy = toyFirst + 2

// onSmallerRing is set lit on the ring of degree 2^logN: the same primes, circuit and
// levels, so that a context of it computes and bootstraps as one of the full set does
// with an eighth of the slots. Its dense secret keeps the density of the full set's
// (half the coefficients nonzero); the ephemeral secret keeps its weight. A set that
// leaves its secret to lattigo's default (a sparse secret of fixed weight) leaves it so
// on the smaller ring: contexts build its chain from prime sizes alone.
func onSmallerRing(lit bootstrapLiteralSet, logN int) bootstrapLiteralSet {
	if t, ok := lit.residual.Xs.(ring.Ternary); ok && t.H > 0 {
		lit.residual.Xs = ring.Ternary{H: t.H * (1 << logN) / (1 << lit.residual.LogN)}
	}
	lit.residual.LogN = logN
	// Unset, the circuit's ring degree would be lattigo's default, 2^16.
	lit.circuit.LogN = utils.Pointy(logN)
	return lit
}

// bootstrapLiterals 0..6. Sets 0, 1 and 3 are lattigo's dense default sets;
// set 2 keeps the default circuit of its name but with one residual and one
// CoeffsToSlots level fewer, for a depth of 25 and 12 levels after
// bootstrapping; set 4 is the chain of hierarchical bootstrapping; sets 5, 6 and 7
// are sets 3, 2 and 4 on insecure rings, for tests.
func bootstrapLiteral(i int) (bootstrapLiteralSet, error) {
	dense := bootstrapping.DefaultParametersDense
	if k := i - toyFirst; k >= 0 && k < len(toyOf) {
		lit, err := bootstrapLiteral(toyOf[k])
		if err != nil {
			return lit, err
		}
		return onSmallerRing(lit, toyLogN[k]), nil
	}
	switch i {
	case 0, 1, 3:
		return bootstrapLiteralSet{dense[i].SchemeParams, dense[i].BootstrappingParams}, nil
	case 2:
		return bootstrapLiteralSet{
			ckks.ParametersLiteral{
				LogN:            16,
				LogQ:            append(append([]int{55}, repeat(60, 11)...), 30),
				LogP:            []int{61, 61, 61, 61, 61},
				Xs:              ring.Ternary{H: 32768},
				LogDefaultScale: 30,
			},
			bootstrapping.ParametersLiteral{
				SlotsToCoeffsFactorizationDepthAndLogScales: [][]int{{30}, {30, 30}},
				CoeffsToSlotsFactorizationDepthAndLogScales: [][]int{{53}, {53}, {53}},
				EvalModLogScale: utils.Pointy(55),
			},
		}, nil
	case 4:
		return bootstrapLiteralSet{
			ckks.ParametersLiteral{
				LogN:            16,
				LogQ:            hierarchicalBootstrapLogQ[:10],
				LogP:            []int{60},
				LogDefaultScale: 40,
			},
			bootstrapping.ParametersLiteral{
				LogP: []int{60},
				SlotsToCoeffsFactorizationDepthAndLogScales: [][]int{{39}, {39}, {39}},
				CoeffsToSlotsFactorizationDepthAndLogScales: [][]int{{56}, {56}, {56}, {56}},
				EvalModLogScale: utils.Pointy(60),
			},
		}, nil
	}
	return bootstrapLiteralSet{}, fmt.Errorf("bootstrapping parameter index %d out of range 0..%d", i, toyFirst+len(toyOf)-1)
}

func newBootstrapParams(i int) (*BootstrapParams, error) {
	lit, err := bootstrapLiteral(i)
	if err != nil {
		return nil, err
	}
	residual, err := ckks.NewParametersFromLiteral(lit.residual)
	if err != nil {
		return nil, err
	}
	circuit := lit.circuit
	// The secret of the whole chain is the residual one; the sparse secret of
	// the circuit is only the ephemeral key of its encapsulation.
	circuit.Xs = residual.Xs()
	btp, err := bootstrapping.NewParametersFromLiteral(residual, circuit)
	if err != nil {
		return nil, err
	}
	return &BootstrapParams{btp}, nil
}

func newParamsFromLiteral(lit ckks.ParametersLiteral) (*Params, error) {
	// lattigo builds the rings before anything else; a ring larger than the
	// largest served set could exhaust memory and end the process.
	primes := max(len(lit.Q), len(lit.LogQ)) + max(len(lit.P), len(lit.LogP))
	if lit.LogN < 1 || lit.LogN > 18 || primes<<lit.LogN > maxRingPrimes {
		return nil, fmt.Errorf("ring degree 2^%d with %d primes exceeds the largest served set (2^16 with 64 primes)", lit.LogN, primes)
	}
	p, err := ckks.NewParametersFromLiteral(lit)
	if err != nil {
		return nil, err
	}
	return &Params{p}, nil
}

//export lattigo_getDefaultClassicalParams
func lattigo_getDefaultClassicalParams(i C.uint8_t) C.uint64_t {
	return newObject("lattigo_getDefaultClassicalParams", func() (any, error) {
		if int(i) >= len(classicalLiterals) {
			return nil, fmt.Errorf("classical parameter index %d out of range 0..%d", int(i), len(classicalLiterals)-1)
		}
		return newParamsFromLiteral(classicalLiterals[i])
	})
}

// lattigo_defaultClassicalParamsPCount is the number of special primes of the
// classical set i, read from its literal: the set's rings are not built, which for
// the largest set takes tens of megabytes that compile has no need of.
//
//export lattigo_defaultClassicalParamsPCount
func lattigo_defaultClassicalParamsPCount(i C.uint8_t, out *C.int64_t) C.int {
	return queryInt("lattigo_defaultClassicalParamsPCount", out, func() (int64, error) {
		n, err := classicalPCount(int(i))
		return int64(n), err
	})
}

func classicalPCount(i int) (int, error) {
	if i < 0 || i >= len(classicalLiterals) {
		return 0, fmt.Errorf("classical parameter index %d out of range 0..%d", i, len(classicalLiterals)-1)
	}
	lit := classicalLiterals[i]
	return max(len(lit.P), len(lit.LogP)), nil
}

//export lattigo_getDefaultPQParams
func lattigo_getDefaultPQParams(i C.uint8_t) C.uint64_t {
	return unsupportedObject("lattigo_getDefaultPQParams")
}

//export lattigo_getBootstrappingParams
func lattigo_getBootstrappingParams(i C.uint8_t) C.uint64_t {
	return newObject("lattigo_getBootstrappingParams", func() (any, error) { return newBootstrapParams(int(i)) })
}

//export lattigo_params
func lattigo_params(i C.uint8_t) C.uint64_t {
	return newObject("lattigo_params", func() (any, error) { return presetParams(int(i)) })
}

// presetParams is the whole chain of bootstrapping preset i.
func presetParams(i int) (*Params, error) {
	// The sets of hierarchical bootstrapping, 4 and 7, are no presets: their contexts
	// build the chain.
	if i < 0 || i == 4 || i == hierarchicalToy || i >= toyFirst+len(toyOf) {
		return nil, fmt.Errorf("bootstrapping preset index %d is none of 0..3, %d and %d", i, toyFirst, toyFirst+1)
	}
	btp, err := newBootstrapParams(i)
	if err != nil {
		return nil, err
	}
	return &Params{btp.BootstrappingParameters}, nil
}

// lattigo_newParameters builds parameters from explicit primes; logScale is the
// log2 of the default scale and the two reserved bytes must be 0.
//
//export lattigo_newParameters
func lattigo_newParameters(logN C.uint64_t, q *C.uint64_t, nQ C.uint8_t, p *C.uint64_t, nP C.uint8_t, logScale, reserved1, reserved2 C.uint8_t) C.uint64_t {
	return newObject("lattigo_newParameters", func() (any, error) {
		if reserved1 != 0 || reserved2 != 0 {
			return nil, fmt.Errorf("reserved arguments must be 0, not %d and %d", int(reserved1), int(reserved2))
		}
		qs, ps := make([]uint64, int(nQ)), make([]uint64, int(nP))
		for i, v := range cSlice(q, int(nQ)) {
			qs[i] = uint64(v)
		}
		for i, v := range cSlice(p, int(nP)) {
			ps[i] = uint64(v)
		}
		return newParamsFromLiteral(ckks.ParametersLiteral{LogN: int(logN), Q: qs, P: ps, LogDefaultScale: int(logScale)})
	})
}

//export lattigo_newParametersFromLogModuli
func lattigo_newParametersFromLogModuli(logN C.uint64_t, logQ *C.uint8_t, nQ C.uint8_t, logP *C.uint8_t, nP C.uint8_t, logScale C.uint8_t) C.uint64_t {
	return newObject("lattigo_newParametersFromLogModuli", func() (any, error) {
		lq, lp := make([]int, int(nQ)), make([]int, int(nP))
		for i, v := range cSlice(logQ, int(nQ)) {
			lq[i] = int(v)
		}
		for i, v := range cSlice(logP, int(nP)) {
			lp[i] = int(v)
		}
		if len(lq) == 0 {
			return nil, fmt.Errorf("at least one Q prime is needed")
		}
		return newParamsFromLiteral(ckks.ParametersLiteral{LogN: int(logN), LogQ: lq, LogP: lp, LogDefaultScale: int(logScale)})
	})
}

// cSlice views n C values at p; n == 0 allows a null p.
func cSlice[T any](p *T, n int) []T {
	if n == 0 || p == nil {
		return nil
	}
	return unsafe.Slice(p, n)
}

// paramsOf accepts a parameter set or a bootstrapping set (whose full chain is meant).
func paramsOf(h C.uint64_t) (ckks.Parameters, error) {
	obj, err := handles.get(uint64(h))
	if err != nil {
		return ckks.Parameters{}, fmt.Errorf("parameters: %w", err)
	}
	switch v := obj.(type) {
	case *Params:
		return v.Parameters, nil
	case *BootstrapParams:
		return v.BootstrappingParameters, nil
	}
	return ckks.Parameters{}, fmt.Errorf("parameters: handle %d holds a %s, not a Params", uint64(h), kindName(obj))
}

// withParams looks up a parameter set (as paramsOf) and then one more handle argument.
func withParams[T any](p, h C.uint64_t, what string) (params ckks.Parameters, v T, err error) {
	if params, err = paramsOf(p); err == nil {
		v, err = getAs[T](uint64(h), what)
	}
	return
}

// paramsObject is newObject for an object made from a parameter set.
func paramsObject(op string, p C.uint64_t, f func(params ckks.Parameters) (any, error)) C.uint64_t {
	return newObject(op, func() (any, error) {
		params, err := paramsOf(p)
		if err != nil {
			return nil, err
		}
		return f(params)
	})
}

// queryOut runs a query whose result goes to *out, which a failure leaves as it was.
func queryOut[T any](op string, out *T, f func() (T, error)) C.int {
	return run(op, func() error {
		if out == nil {
			return fmt.Errorf("null output pointer")
		}
		v, err := f()
		if err == nil {
			*out = v
		}
		return err
	})
}

// queryInt runs a query that yields an integer.
func queryInt(op string, out *C.int64_t, f func() (int64, error)) C.int {
	return queryOut(op, out, func() (C.int64_t, error) { v, err := f(); return C.int64_t(v), err })
}

func queryUint(op string, out *C.uint64_t, f func() (uint64, error)) C.int {
	return queryOut(op, out, func() (C.uint64_t, error) { v, err := f(); return C.uint64_t(v), err })
}

func queryDouble(op string, out *C.double, f func() (float64, error)) C.int {
	return queryOut(op, out, func() (C.double, error) { v, err := f(); return C.double(v), err })
}

// paramValue is a query of the parameter set behind handle h.
func paramValue[T any](h C.uint64_t, f func(p ckks.Parameters) (T, error)) func() (T, error) {
	return func() (T, error) {
		p, err := paramsOf(h)
		if err != nil {
			var zero T
			return zero, err
		}
		return f(p)
	}
}

func paramInt(op string, h C.uint64_t, out *C.int64_t, f func(p ckks.Parameters) int) C.int {
	return queryInt(op, out, paramValue(h, func(p ckks.Parameters) (int64, error) { return int64(f(p)), nil }))
}

//export lattigo_numSlots
func lattigo_numSlots(h C.uint64_t, out *C.int64_t) C.int {
	return paramInt("lattigo_numSlots", h, out, func(p ckks.Parameters) int { return p.MaxSlots() })
}

//export lattigo_logN
func lattigo_logN(h C.uint64_t, out *C.int64_t) C.int {
	return paramInt("lattigo_logN", h, out, func(p ckks.Parameters) int { return p.LogN() })
}

//export lattigo_logSlots
func lattigo_logSlots(h C.uint64_t, out *C.int64_t) C.int {
	return paramInt("lattigo_logSlots", h, out, func(p ckks.Parameters) int { return p.LogMaxSlots() })
}

//export lattigo_logQP
func lattigo_logQP(h C.uint64_t, out *C.double) C.int {
	return queryDouble("lattigo_logQP", out, paramValue(h, func(p ckks.Parameters) (float64, error) { return p.LogQP(), nil }))
}

//export lattigo_logQLvl
func lattigo_logQLvl(h C.uint64_t, level C.int64_t, out *C.int64_t) C.int {
	return queryInt("lattigo_logQLvl", out, paramValue(h, func(p ckks.Parameters) (int64, error) {
		if level < 0 || int(level) > p.MaxLevel() {
			return 0, fmt.Errorf("level %d out of range 0..%d", int64(level), p.MaxLevel())
		}
		return int64(p.LogQLvl(int(level))), nil
	}))
}

//export lattigo_maxLevel
func lattigo_maxLevel(h C.uint64_t, out *C.int64_t) C.int {
	return paramInt("lattigo_maxLevel", h, out, func(p ckks.Parameters) int { return p.MaxLevel() })
}

//export lattigo_paramsScale
func lattigo_paramsScale(h C.uint64_t, out *C.double) C.int {
	return queryDouble("lattigo_paramsScale", out, paramValue(h, func(p ckks.Parameters) (float64, error) { return float64(p.LogDefaultScale()), nil }))
}

//export lattigo_sigma
func lattigo_sigma(h C.uint64_t, out *C.double) C.int {
	return queryDouble("lattigo_sigma", out, paramValue(h, func(p ckks.Parameters) (float64, error) {
		if g, ok := p.Xe().(ring.DiscreteGaussian); ok {
			return g.Sigma, nil
		}
		return 0, fmt.Errorf("the error distribution is not Gaussian")
	}))
}

// primeBits is the size of a prime in bits, rounded: the primes of a set are
// drawn near powers of two, on either side.
func primeBits(q uint64) int64 { return int64(math.Round(math.Log2(float64(q)))) }

//export lattigo_getQi
func lattigo_getQi(h C.uint64_t, i C.int64_t, out *C.int64_t) C.int {
	return queryInt("lattigo_getQi", out, paramValue(h, func(p ckks.Parameters) (int64, error) {
		if i < 0 || int(i) >= p.QCount() {
			return 0, fmt.Errorf("prime index %d out of range 0..%d", int64(i), p.QCount()-1)
		}
		return primeBits(p.Q()[i]), nil
	}))
}

//export lattigo_getPi
func lattigo_getPi(h C.uint64_t, i C.int64_t, out *C.int64_t) C.int {
	return queryInt("lattigo_getPi", out, paramValue(h, func(p ckks.Parameters) (int64, error) {
		if i < 0 || int(i) >= p.PCount() {
			return 0, fmt.Errorf("prime index %d out of range 0..%d", int64(i), p.PCount()-1)
		}
		return primeBits(p.P()[i]), nil
	}))
}

//export lattigo_qiCount
func lattigo_qiCount(h C.uint64_t, out *C.int64_t) C.int {
	return paramInt("lattigo_qiCount", h, out, func(p ckks.Parameters) int { return p.QCount() })
}

//export lattigo_piCount
func lattigo_piCount(h C.uint64_t, out *C.int64_t) C.int {
	return paramInt("lattigo_piCount", h, out, func(p ckks.Parameters) int { return p.PCount() })
}

//export lattigo_noiseBound
func lattigo_noiseBound(h C.uint64_t, out *C.double) C.int {
	return queryDouble("lattigo_noiseBound", out, paramValue(h, func(p ckks.Parameters) (float64, error) { return p.NoiseBound(), nil }))
}

//export lattigo_ephemeralSecretWeight
func lattigo_ephemeralSecretWeight(h C.uint64_t, out *C.int64_t) C.int {
	return queryInt("lattigo_ephemeralSecretWeight", out, func() (int64, error) {
		b, err := getAs[*BootstrapParams](uint64(h), "bootstrapping parameters")
		if err != nil {
			return 0, err
		}
		return int64(b.EphemeralSecretWeight), nil
	})
}

//export lattigo_galoisElementForColumnRotationBy
func lattigo_galoisElementForColumnRotationBy(h C.uint64_t, k C.int64_t, out *C.uint64_t) C.int {
	return queryUint("lattigo_galoisElementForColumnRotationBy", out, paramValue(h, func(p ckks.Parameters) (uint64, error) {
		return p.GaloisElement(int(k)), nil
	}))
}

//export lattigo_galoisElementForRowRotation
func lattigo_galoisElementForRowRotation(h C.uint64_t, out *C.uint64_t) C.int {
	return queryUint("lattigo_galoisElementForRowRotation", out, paramValue(h, func(p ckks.Parameters) (uint64, error) {
		return p.GaloisElementForComplexConjugation(), nil
	}))
}

//export lattigo_inverseGaloisElement
func lattigo_inverseGaloisElement(h C.uint64_t, galEl C.uint64_t, out *C.uint64_t) C.int {
	return queryUint("lattigo_inverseGaloisElement", out, paramValue(h, func(p ckks.Parameters) (uint64, error) {
		return p.ModInvGaloisElement(uint64(galEl)), nil
	}))
}

//export lattigo_rotationFromGaloisElement
func lattigo_rotationFromGaloisElement(h C.uint64_t, galEl C.uint64_t, out *C.int64_t) C.int {
	return queryInt("lattigo_rotationFromGaloisElement", out, paramValue(h, func(p ckks.Parameters) (int64, error) {
		if uint64(galEl)&1 == 0 || uint64(galEl) >= p.RingQ().NthRoot() {
			return 0, fmt.Errorf("%d is not a Galois element of these parameters", uint64(galEl))
		}
		// Rotations are the powers of 5, all 1 mod 4; the others involve conjugation.
		if uint64(galEl)&3 != 1 {
			return 0, fmt.Errorf("Galois element %d is not a rotation", uint64(galEl))
		}
		return int64(p.SolveDiscreteLogGaloisElement(uint64(galEl))), nil
	}))
}

//export lattigo_log2OfInnerSum
func lattigo_log2OfInnerSum(h C.uint64_t, out *C.int64_t) C.int {
	return unsupported("lattigo_log2OfInnerSum")
}
