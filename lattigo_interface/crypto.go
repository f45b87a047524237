package main

/*
#include <stdint.h>
*/
import "C"

import (
	"fmt"
	"math"

	"github.com/tuneinsight/lattigo/v6/core/rlwe"
	"github.com/tuneinsight/lattigo/v6/schemes/ckks"
)

// Encoder encodes real vectors of one parameter set.
type Encoder struct {
	params ckks.Parameters
	ecd    *ckks.Encoder
}

// Evaluator is not safe for concurrent use; callers keep one per thread.
type Evaluator struct {
	params ckks.Parameters
	eval   *ckks.Evaluator
}

type Encryptor struct {
	params ckks.Parameters
	*rlwe.Encryptor
}
type Decryptor struct {
	params ckks.Parameters
	*rlwe.Decryptor
}

//export lattigo_newEncoder
func lattigo_newEncoder(p C.uint64_t) C.uint64_t {
	return paramsObject("lattigo_newEncoder", p, func(params ckks.Parameters) (any, error) {
		return &Encoder{params, ckks.NewEncoder(params)}, nil
	})
}

//export lattigo_newEncryptorFromPk
func lattigo_newEncryptorFromPk(p C.uint64_t, pkh C.uint64_t) C.uint64_t {
	return newObject("lattigo_newEncryptorFromPk", func() (any, error) {
		params, pk, err := withParams[*rlwe.PublicKey](p, pkh, "public key")
		if err != nil {
			return nil, err
		}
		if err := fitOf(params, "the parameters").publicKey(pk, "public key"); err != nil {
			return nil, err
		}
		return &Encryptor{params, rlwe.NewEncryptor(params, pk)}, nil
	})
}

//export lattigo_newEncryptorFromSk
func lattigo_newEncryptorFromSk(p C.uint64_t, skh C.uint64_t) C.uint64_t {
	return newObject("lattigo_newEncryptorFromSk", func() (any, error) {
		params, sk, err := withParams[*rlwe.SecretKey](p, skh, "secret key")
		if err != nil {
			return nil, err
		}
		if err := fitOf(params, "the parameters").secretKey(sk, "secret key"); err != nil {
			return nil, err
		}
		return &Encryptor{params, rlwe.NewEncryptor(params, sk)}, nil
	})
}

//export lattigo_newDecryptor
func lattigo_newDecryptor(p C.uint64_t, skh C.uint64_t) C.uint64_t {
	return newObject("lattigo_newDecryptor", func() (any, error) {
		params, sk, err := withParams[*rlwe.SecretKey](p, skh, "secret key")
		if err != nil {
			return nil, err
		}
		if err := fitOf(params, "the parameters").secretKey(sk, "secret key"); err != nil {
			return nil, err
		}
		return &Decryptor{params, rlwe.NewDecryptor(params, sk)}, nil
	})
}

//export lattigo_newEvaluator
func lattigo_newEvaluator(p C.uint64_t, evkh C.uint64_t) C.uint64_t {
	return newObject("lattigo_newEvaluator", func() (any, error) {
		params, evk, err := withParams[*EvaluationKey](p, evkh, "evaluation key")
		if err != nil {
			return nil, err
		}
		return newCheckedEvaluator(params, evk, nil)
	})
}

//export lattigo_evaluatorWithKey
func lattigo_evaluatorWithKey(evh C.uint64_t, evkh C.uint64_t) C.uint64_t {
	return newObject("lattigo_evaluatorWithKey", func() (any, error) {
		ev, evk, err := args2[*Evaluator, *EvaluationKey](evh, "evaluator", evkh, "evaluation key")
		if err != nil {
			return nil, err
		}
		return newCheckedEvaluator(ev.params, evk, ev)
	})
}

//export lattigo_newPlaintext
func lattigo_newPlaintext(p C.uint64_t, level C.int64_t) C.uint64_t {
	return paramsObject("lattigo_newPlaintext", p, func(params ckks.Parameters) (any, error) {
		if level < 0 || int(level) > params.MaxLevel() {
			return nil, fmt.Errorf("level %d out of range 0..%d", int64(level), params.MaxLevel())
		}
		return ckks.NewPlaintext(params, int(level)), nil
	})
}

//export lattigo_newCiphertext
func lattigo_newCiphertext(p C.uint64_t, degree C.int64_t, level C.int64_t) C.uint64_t {
	return paramsObject("lattigo_newCiphertext", p, func(params ckks.Parameters) (any, error) {
		if level < 0 || int(level) > params.MaxLevel() {
			return nil, fmt.Errorf("level %d out of range 0..%d", int64(level), params.MaxLevel())
		}
		if degree < 1 || degree > 2 {
			return nil, fmt.Errorf("degree %d out of range 1..2", int64(degree))
		}
		return ckks.NewCiphertext(params, int(degree), int(level)), nil
	})
}

//export lattigo_copyNew
func lattigo_copyNew(h C.uint64_t) C.uint64_t {
	return guard("lattigo_copyNew", 0, func() (C.uint64_t, error) {
		ct, err := getAs[*rlwe.Ciphertext](uint64(h), "ciphertext")
		if err != nil {
			return 0, err
		}
		cp, recycle := recycledCopy(ct)
		return C.uint64_t(handles.addRecyclable(cp, recycle)), nil
	})
}

// newCheckedEvaluator makes an evaluator of params with evk (from, when
// given, sharing its buffers) after checking every key against params.
func newCheckedEvaluator(params ckks.Parameters, evk *EvaluationKey, from *Evaluator) (*Evaluator, error) {
	f := fitOf(params, "the evaluator's parameters")
	if err := f.evaluationKey(evk); err != nil {
		return nil, err
	}
	keys := checkedKeys{f, evk}
	if from != nil {
		return &Evaluator{params, from.eval.WithKey(&keys)}, nil
	}
	return &Evaluator{params, ckks.NewEvaluator(params, &keys)}, nil
}

// checkLogLen checks the length of a vector to encode before it is read.
func checkLogLen(ecd *Encoder, values *C.double, logLen C.uint64_t) error {
	if logLen > C.uint64_t(ecd.params.LogMaxSlots()) {
		return fmt.Errorf("log2 length %d out of range 0..%d", uint64(logLen), ecd.params.LogMaxSlots())
	}
	if values == nil {
		return fmt.Errorf("null values pointer for %d values", 1<<int(logLen))
	}
	return nil
}

func encodeInto(ecd *Encoder, values []float64, logLen int, pt *rlwe.Plaintext) error {
	if err := fitOf(ecd.params, "the encoder's parameters").plaintext(pt, "plaintext"); err != nil {
		return err
	}
	for i, v := range values {
		if math.IsNaN(v) || math.IsInf(v, 0) {
			return fmt.Errorf("value %d is %v; only finite values can be encoded", i, v)
		}
	}
	pt.LogDimensions.Cols = logLen
	return ecd.ecd.Encode(values, pt)
}

//export lattigo_encode
func lattigo_encode(eh C.uint64_t, values *C.double, logLen C.uint64_t, pth C.uint64_t) C.int {
	return run("lattigo_encode", func() error {
		ecd, pt, err := args2[*Encoder, *rlwe.Plaintext](eh, "encoder", pth, "plaintext")
		if err != nil {
			return err
		}
		if err := checkLogLen(ecd, values, logLen); err != nil {
			return err
		}
		vals := cDoubles(values, 1<<int(logLen))
		return encodeInto(ecd, vals, int(logLen), pt)
	})
}

//export lattigo_encodeNew
func lattigo_encodeNew(eh C.uint64_t, values *C.double, level C.int64_t, logLen C.uint64_t, logScale C.double) C.uint64_t {
	return newObject("lattigo_encodeNew", func() (any, error) {
		ecd, err := getAs[*Encoder](uint64(eh), "encoder")
		if err != nil {
			return nil, err
		}
		if level < 0 || int(level) > ecd.params.MaxLevel() {
			return nil, fmt.Errorf("level %d out of range 0..%d", int64(level), ecd.params.MaxLevel())
		}
		if err := checkLogLen(ecd, values, logLen); err != nil {
			return nil, err
		}
		if !(logScale > 0 && logScale < 1000) {
			return nil, fmt.Errorf("log2 scale %v out of range", float64(logScale))
		}
		pt := ckks.NewPlaintext(ecd.params, int(level))
		pt.Scale = rlwe.NewScale(math.Exp2(float64(logScale)))
		return pt, encodeInto(ecd, cDoubles(values, 1<<int(logLen)), int(logLen), pt)
	})
}

func cDoubles(p *C.double, n int) []float64 {
	out := make([]float64, n)
	for i, v := range cSlice(p, n) {
		out[i] = float64(v)
	}
	return out
}

// decodedSlots decodes a plaintext for an export that writes 2^logSlots values.
func decodedSlots(eh, pth C.uint64_t, logSlots C.uint64_t) ([]complex128, error) {
	ecd, pt, err := args2[*Encoder, *rlwe.Plaintext](eh, "encoder", pth, "plaintext")
	if err != nil {
		return nil, err
	}
	if int(logSlots) > ecd.params.LogMaxSlots() {
		return nil, fmt.Errorf("log2 slots %d above the parameters' %d", uint64(logSlots), ecd.params.LogMaxSlots())
	}
	if err := fitOf(ecd.params, "the encoder's parameters").plaintext(pt, "plaintext"); err != nil {
		return nil, err
	}
	vals := make([]complex128, 1<<pt.LogSlots())
	return vals, ecd.ecd.Decode(pt, vals)
}

// lattigo_decode writes 2^logSlots values to out: the real parts of the
// plaintext's slots, or zeros beyond them.
//
//export lattigo_decode
func lattigo_decode(eh C.uint64_t, pth C.uint64_t, logSlots C.uint64_t, out *C.double) C.int {
	return run("lattigo_decode", func() error {
		vals, err := decodedSlots(eh, pth, logSlots)
		if err != nil {
			return err
		}
		if out == nil {
			return fmt.Errorf("null output pointer")
		}
		dst := cSlice(out, 1<<int(logSlots))
		for i := range dst {
			if i < len(vals) {
				dst[i] = C.double(real(vals[i]))
			} else {
				dst[i] = 0
			}
		}
		return nil
	})
}

//export lattigo_encryptNew
func lattigo_encryptNew(eh C.uint64_t, pth C.uint64_t) C.uint64_t {
	return newObject("lattigo_encryptNew", func() (any, error) {
		enc, pt, err := args2[*Encryptor, *rlwe.Plaintext](eh, "encryptor", pth, "plaintext")
		if err != nil {
			return nil, err
		}
		if err := fitOf(enc.params, "the encryptor's parameters").plaintext(pt, "plaintext"); err != nil {
			return nil, err
		}
		return enc.EncryptNew(pt)
	})
}

//export lattigo_decryptNew
func lattigo_decryptNew(dh C.uint64_t, cth C.uint64_t) C.uint64_t {
	return newObject("lattigo_decryptNew", func() (any, error) {
		dec, ct, err := args2[*Decryptor, *rlwe.Ciphertext](dh, "decryptor", cth, "ciphertext")
		if err != nil {
			return nil, err
		}
		if err := fitOf(dec.params, "the decryptor's parameters").ciphertext(ct, "ciphertext"); err != nil {
			return nil, err
		}
		return dec.DecryptNew(ct), nil
	})
}

//export lattigo_encryptZeroQP
func lattigo_encryptZeroQP(eh C.uint64_t, cth C.uint64_t) C.int {
	return unsupported("lattigo_encryptZeroQP")
}

// evalOp runs an evaluation that writes into the output ciphertext.
func evalOp(op string, evh C.uint64_t, in C.uint64_t, out C.uint64_t, f func(ev *Evaluator, in, out *rlwe.Ciphertext) error) C.int {
	return run(op, func() error {
		ev, a, o, err := args3[*Evaluator, *rlwe.Ciphertext, *rlwe.Ciphertext](evh, "evaluator", in, "input ciphertext", out, "output ciphertext")
		if err != nil {
			return err
		}
		if err := ev.fits(a, "input ciphertext", o, "output ciphertext"); err != nil {
			return err
		}
		return f(ev, a, o)
	})
}

func binaryOp(op string, evh, a, b, out C.uint64_t, f func(ev *Evaluator, a, b, out *rlwe.Ciphertext) error) C.int {
	return evalOp(op, evh, a, out, func(ev *Evaluator, x, o *rlwe.Ciphertext) error {
		y, err := getAs[*rlwe.Ciphertext](uint64(b), "second ciphertext")
		if err != nil {
			return err
		}
		if err := ev.fits(y, "second ciphertext"); err != nil {
			return err
		}
		return f(ev, x, y, o)
	})
}

func plainOp(op string, evh, a, p, out C.uint64_t, f func(ev *Evaluator, a *rlwe.Ciphertext, p *rlwe.Plaintext, out *rlwe.Ciphertext) error) C.int {
	return evalOp(op, evh, a, out, func(ev *Evaluator, x, o *rlwe.Ciphertext) error {
		pt, err := getAs[*rlwe.Plaintext](uint64(p), "plaintext")
		if err != nil {
			return err
		}
		if err := fitOf(ev.params, "the evaluator's parameters").plaintext(pt, "plaintext"); err != nil {
			return err
		}
		return f(ev, x, pt, o)
	})
}

//export lattigo_add
func lattigo_add(evh, a, b, out C.uint64_t) C.int {
	return binaryOp("lattigo_add", evh, a, b, out, func(ev *Evaluator, x, y, o *rlwe.Ciphertext) error { return ev.eval.Add(x, y, o) })
}

//export lattigo_sub
func lattigo_sub(evh, a, b, out C.uint64_t) C.int {
	return binaryOp("lattigo_sub", evh, a, b, out, func(ev *Evaluator, x, y, o *rlwe.Ciphertext) error { return ev.eval.Sub(x, y, o) })
}

//export lattigo_mul
func lattigo_mul(evh, a, b, out C.uint64_t) C.int {
	return binaryOp("lattigo_mul", evh, a, b, out, func(ev *Evaluator, x, y, o *rlwe.Ciphertext) error {
		if x.Degree() > 1 || y.Degree() > 1 {
			return fmt.Errorf("operands of degree %d and %d: relinearize first", x.Degree(), y.Degree())
		}
		return ev.eval.Mul(x, y, o)
	})
}

//export lattigo_mulRelin
func lattigo_mulRelin(evh, a, b, out C.uint64_t) C.int {
	return binaryOp("lattigo_mulRelin", evh, a, b, out, func(ev *Evaluator, x, y, o *rlwe.Ciphertext) error { return ev.eval.MulRelin(x, y, o) })
}

//export lattigo_mulRelinNew
func lattigo_mulRelinNew(evh, a, b C.uint64_t) C.uint64_t {
	return newObject("lattigo_mulRelinNew", func() (any, error) {
		ev, x, y, err := args3[*Evaluator, *rlwe.Ciphertext, *rlwe.Ciphertext](evh, "evaluator", a, "first ciphertext", b, "second ciphertext")
		if err != nil {
			return nil, err
		}
		if err := ev.fits(x, "first ciphertext", y, "second ciphertext"); err != nil {
			return nil, err
		}
		return ev.eval.MulRelinNew(x, y)
	})
}

//export lattigo_mulPlain
func lattigo_mulPlain(evh, a, p, out C.uint64_t) C.int {
	return plainOp("lattigo_mulPlain", evh, a, p, out, func(ev *Evaluator, x *rlwe.Ciphertext, pt *rlwe.Plaintext, o *rlwe.Ciphertext) error {
		return ev.eval.Mul(x, pt, o)
	})
}

//export lattigo_addPlain
func lattigo_addPlain(evh, a, p, out C.uint64_t) C.int {
	return plainOp("lattigo_addPlain", evh, a, p, out, func(ev *Evaluator, x *rlwe.Ciphertext, pt *rlwe.Plaintext, o *rlwe.Ciphertext) error {
		return ev.eval.Add(x, pt, o)
	})
}

//export lattigo_subPlain
func lattigo_subPlain(evh, a, p, out C.uint64_t) C.int {
	return plainOp("lattigo_subPlain", evh, a, p, out, func(ev *Evaluator, x *rlwe.Ciphertext, pt *rlwe.Plaintext, o *rlwe.Ciphertext) error {
		return ev.eval.Sub(x, pt, o)
	})
}

//export lattigo_neg
func lattigo_neg(evh, a, out C.uint64_t) C.int {
	return evalOp("lattigo_neg", evh, a, out, func(ev *Evaluator, x, o *rlwe.Ciphertext) error {
		level := x.Level()
		if o != x {
			o.Resize(x.Degree(), level)
			*o.MetaData = *x.MetaData
		}
		r := ev.params.RingQ().AtLevel(level)
		for i := range x.Value {
			r.Neg(x.Value[i], o.Value[i])
		}
		return nil
	})
}

func finite(v C.double) error {
	if math.IsNaN(float64(v)) || math.IsInf(float64(v), 0) {
		return fmt.Errorf("constant %v is not finite", float64(v))
	}
	return nil
}

//export lattigo_multByConst
func lattigo_multByConst(evh, a C.uint64_t, c C.double, out C.uint64_t) C.int {
	return evalOp("lattigo_multByConst", evh, a, out, func(ev *Evaluator, x, o *rlwe.Ciphertext) error {
		if err := finite(c); err != nil {
			return err
		}
		return ev.eval.Mul(x, float64(c), o)
	})
}

//export lattigo_addConst
func lattigo_addConst(evh, a C.uint64_t, c C.double, out C.uint64_t) C.int {
	return evalOp("lattigo_addConst", evh, a, out, func(ev *Evaluator, x, o *rlwe.Ciphertext) error {
		if err := finite(c); err != nil {
			return err
		}
		return ev.eval.Add(x, float64(c), o)
	})
}

//export lattigo_multByGaussianIntegerAndAdd
func lattigo_multByGaussianIntegerAndAdd(evh, a C.uint64_t, re, im C.int64_t, out C.uint64_t) C.int {
	return unsupported("lattigo_multByGaussianIntegerAndAdd")
}

// lattigo_rescale divides by primes while the scale stays at or above about
// 2^logScale.
//
//export lattigo_rescale
func lattigo_rescale(evh, a C.uint64_t, logScale C.double, out C.uint64_t) C.int {
	return evalOp("lattigo_rescale", evh, a, out, func(ev *Evaluator, x, o *rlwe.Ciphertext) error {
		if !(logScale > 0 && logScale < 1000) {
			return fmt.Errorf("log2 scale %v out of range", float64(logScale))
		}
		return ev.eval.RescaleTo(x, rlwe.NewScale(math.Exp2(float64(logScale))), o)
	})
}

//export lattigo_dropLevel
func lattigo_dropLevel(evh, a C.uint64_t, levels C.int64_t) C.int {
	return evalOp("lattigo_dropLevel", evh, a, a, func(ev *Evaluator, x, _ *rlwe.Ciphertext) error {
		if levels < 0 || int(levels) > x.Level() {
			return fmt.Errorf("cannot drop %d levels from a ciphertext at level %d", int64(levels), x.Level())
		}
		ev.eval.DropLevel(x, int(levels))
		return nil
	})
}

//export lattigo_relinearize
func lattigo_relinearize(evh, a, out C.uint64_t) C.int {
	return evalOp("lattigo_relinearize", evh, a, out, func(ev *Evaluator, x, o *rlwe.Ciphertext) error {
		return ev.eval.Relinearize(x, o)
	})
}

//export lattigo_rotate
func lattigo_rotate(evh, a C.uint64_t, k C.int64_t, out C.uint64_t) C.int {
	return evalOp("lattigo_rotate", evh, a, out, func(ev *Evaluator, x, o *rlwe.Ciphertext) error {
		return ev.eval.Rotate(x, int(k), o)
	})
}

//export lattigo_switchKeys
func lattigo_switchKeys(evh, a, swkh, out C.uint64_t) C.int {
	return evalOp("lattigo_switchKeys", evh, a, out, func(ev *Evaluator, x, o *rlwe.Ciphertext) error {
		swk, err := getAs[*SwitchingKey](uint64(swkh), "switching key")
		if err != nil {
			return err
		}
		if err := fitOf(ev.params, "the evaluator's parameters").gadget(&swk.GadgetCiphertext, "switching key"); err != nil {
			return err
		}
		return ev.eval.ApplyEvaluationKey(x, swk.EvaluationKey, o)
	})
}

// lattigo_rotateHoisted stores the rotation by rotations[i] as a new handle in out[i].
//
//export lattigo_rotateHoisted
func lattigo_rotateHoisted(evh, a C.uint64_t, rotations *C.int64_t, n C.uint64_t, out *C.uint64_t) C.int {
	return run("lattigo_rotateHoisted", func() error {
		ev, x, err := args2[*Evaluator, *rlwe.Ciphertext](evh, "evaluator", a, "ciphertext")
		if err != nil {
			return err
		}
		if err := ev.fits(x, "ciphertext"); err != nil {
			return err
		}
		if n > 1<<16 || (n > 0 && out == nil) {
			return fmt.Errorf("bad rotation list of %d entries", uint64(n))
		}
		rots := make([]int, int(n))
		for i, r := range cSlice(rotations, int(n)) {
			rots[i] = int(r)
		}
		res, err := ev.eval.RotateHoistedNew(x, rots)
		if err != nil {
			return err
		}
		// A step asked for twice gets two separate ciphertexts.
		dst := cSlice(out, int(n))
		used := map[int]bool{}
		for i, r := range rots {
			ct := res[r]
			if used[r] {
				ct = ct.CopyNew()
			}
			used[r] = true
			dst[i] = C.uint64_t(handles.add(ct, nil))
		}
		return nil
	})
}

// fits checks ciphertext arguments, given as pairs of object and name,
// against the evaluator's parameters.
func (ev *Evaluator) fits(args ...any) error {
	f := fitOf(ev.params, "the evaluator's parameters")
	for i := 0; i+1 < len(args); i += 2 {
		if err := f.ciphertext(args[i].(*rlwe.Ciphertext), args[i+1].(string)); err != nil {
			return err
		}
	}
	return nil
}
