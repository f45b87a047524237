package main

import (
	"strconv"
	"testing"

	"github.com/tuneinsight/lattigo/v6/core/rlwe"
	"github.com/tuneinsight/lattigo/v6/schemes/ckks"
)

// The reference figures of bench/bench_lattigo_overhead.sh: the operations that
// bench/bench_lattigo.cpp times through the C++ wrappers, called directly.
func benchSetup(b *testing.B) (ckks.Parameters, *ckks.Evaluator, *rlwe.Ciphertext, *rlwe.Ciphertext, *rlwe.Ciphertext) {
	params, err := ckks.NewParametersFromLiteral(classicalLiterals[2])
	if err != nil {
		b.Fatal(err)
	}
	kgen := rlwe.NewKeyGenerator(params)
	sk, pk := kgen.GenKeyPairNew()
	evk := rlwe.NewMemEvaluationKeySet(kgen.GenRelinearizationKeyNew(sk), kgen.GenGaloisKeyNew(params.GaloisElement(1), sk))
	eval := ckks.NewEvaluator(params, evk)
	values := make([]float64, params.MaxSlots())
	for i := range values {
		values[i] = 0.5
	}
	pt := ckks.NewPlaintext(params, params.MaxLevel())
	if err := ckks.NewEncoder(params).Encode(values, pt); err != nil {
		b.Fatal(err)
	}
	enc := rlwe.NewEncryptor(params, pk)
	x, _ := enc.EncryptNew(pt)
	y, _ := enc.EncryptNew(pt)
	return params, eval, x, y, ckks.NewCiphertext(params, 1, params.MaxLevel())
}

func BenchmarkMulRelinRescale(b *testing.B) {
	params, eval, x, y, out := benchSetup(b)
	res := ckks.NewCiphertext(params, 1, params.MaxLevel())
	scale := rlwe.NewScale(float64(uint64(1) << params.LogDefaultScale()))
	b.ResetTimer()
	for i := 0; i < b.N; i++ {
		if err := eval.MulRelin(x, y, out); err != nil {
			b.Fatal(err)
		}
		if err := eval.RescaleTo(out, scale, res); err != nil {
			b.Fatal(err)
		}
	}
}

func BenchmarkRotate(b *testing.B) {
	_, eval, x, _, out := benchSetup(b)
	b.ResetTimer()
	for i := 0; i < b.N; i++ {
		if err := eval.Rotate(x, 1, out); err != nil {
			b.Fatal(err)
		}
	}
}

// The reference of the tile benchmark of bench/bench_lattigo.cpp: the library
// calls that one tile operation of the backend makes, at ring degrees 2^13 to
// 2^15 (classical sets 1 to 3), each run on its own so the figures compare
// one to one.
func BenchmarkTileOps(b *testing.B) {
	for _, set := range []int{1, 2, 3} {
		params, err := ckks.NewParametersFromLiteral(classicalLiterals[set])
		if err != nil {
			b.Fatal(err)
		}
		kgen := rlwe.NewKeyGenerator(params)
		sk, pk := kgen.GenKeyPairNew()
		evk := rlwe.NewMemEvaluationKeySet(kgen.GenRelinearizationKeyNew(sk), kgen.GenGaloisKeyNew(params.GaloisElement(1), sk))
		eval := ckks.NewEvaluator(params, evk)
		values := make([]float64, params.MaxSlots())
		for i := range values {
			values[i] = 0.5
		}
		// One encoder, encryptor and decryptor for all calls, as the backend keeps
		// them in its context: building them per call would time their set-up too.
		encoder := ckks.NewEncoder(params)
		encryptor := rlwe.NewEncryptor(params, pk)
		decryptor := rlwe.NewDecryptor(params, sk)
		encryptValues := func() *rlwe.Ciphertext {
			pt := ckks.NewPlaintext(params, params.MaxLevel())
			if err := encoder.Encode(values, pt); err != nil {
				b.Fatal(err)
			}
			ct, err := encryptor.EncryptNew(pt)
			if err != nil {
				b.Fatal(err)
			}
			return ct
		}
		x, y := encryptValues(), encryptValues()
		scale := rlwe.NewScale(float64(uint64(1) << params.LogDefaultScale()))
		name := func(op string) string { return op + "/logN=" + strconv.Itoa(params.LogN()) }
		b.Run(name("multiply"), func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				ct := x.CopyNew()
				if err := eval.MulRelin(ct, y, ct); err != nil {
					b.Fatal(err)
				}
				if err := eval.RescaleTo(ct, scale, ct); err != nil {
					b.Fatal(err)
				}
			}
		})
		b.Run(name("rotate"), func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				if err := eval.Rotate(x, 1, x); err != nil {
					b.Fatal(err)
				}
			}
		})
		b.Run(name("encodeEncrypt"), func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				encryptValues()
			}
		})
		b.Run(name("decryptDecode"), func(b *testing.B) {
			out := make([]float64, params.MaxSlots())
			for i := 0; i < b.N; i++ {
				pt := decryptor.DecryptNew(y)
				if err := encoder.Decode(pt, out); err != nil {
					b.Fatal(err)
				}
			}
		})
	}
}
