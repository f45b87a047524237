package main

/*
#include <stdint.h>
*/
import "C"

import (
	"fmt"
	"runtime/debug"
	"sync"

	"github.com/tuneinsight/lattigo/v6/circuits/ckks/bootstrapping"
	"github.com/tuneinsight/lattigo/v6/core/rlwe"
	"github.com/tuneinsight/lattigo/v6/ring"
	"github.com/tuneinsight/lattigo/v6/schemes/ckks"
)

// BootstrappingKey holds the evaluation keys of the bootstrapping circuit.
type BootstrappingKey struct{ *bootstrapping.EvaluationKeys }

// Bootstrapper applies bootstrapping. Since lattigo v6.2 an evaluator draws
// its work buffers from a pool per call, so concurrent calls share it and run
// in parallel.
type Bootstrapper struct {
	params ckks.Parameters
	eval   *bootstrapping.Evaluator
}

// checkChain checks that params is the full chain of btp, the set in which the
// context's keys and ciphertexts live.
func checkChain(params ckks.Parameters, btp *BootstrapParams) error {
	full := btp.BootstrappingParameters
	if !params.Equal(&full) {
		return fmt.Errorf("the parameters are not the modulus chain of these bootstrapping parameters")
	}
	return nil
}

// chainArgs looks up a parameter set, bootstrapping parameters and one more
// handle argument, in that order, and checks that the set is the circuit's chain.
func chainArgs[T any](ph, bh, h C.uint64_t, what string) (params ckks.Parameters, btp *BootstrapParams, v T, err error) {
	if params, err = paramsOf(ph); err != nil {
		return
	}
	if btp, v, err = args2[*BootstrapParams, T](bh, "bootstrapping parameters", h, what); err != nil {
		return
	}
	err = checkChain(params, btp)
	return
}

// lattigo_genBootstrappingKey makes the keys of the bootstrapping circuit. The
// context's own relinearization key rlkh and rotation keys roth (each 0: none),
// made from the same secret key, are taken into the set instead of being made
// again: at 2^15 slots each key takes 40 MB, and most of the context's rotations
// are rotations of the circuit too.
//
//export lattigo_genBootstrappingKey
func lattigo_genBootstrappingKey(kgh, ph, bh, skh, rlkh, roth C.uint64_t) C.uint64_t {
	return newObject("lattigo_genBootstrappingKey", func() (any, error) {
		if _, err := getAs[*KeyGenerator](uint64(kgh), "key generator"); err != nil {
			return nil, err
		}
		params, btp, sk, err := chainArgs[*rlwe.SecretKey](ph, bh, skh, "secret key")
		if err != nil {
			return nil, err
		}
		f := fitOf(params, "the parameters")
		if err := f.secretKey(sk, "secret key"); err != nil {
			return nil, err
		}
		var rlk *rlwe.RelinearizationKey
		if rlkh != 0 {
			if rlk, err = getAs[*rlwe.RelinearizationKey](uint64(rlkh), "relinearization key"); err != nil {
				return nil, err
			}
			if err := f.gadget(&rlk.GadgetCiphertext, "relinearization key"); err != nil {
				return nil, err
			}
		}
		own := newRotationKeys()
		if roth != 0 {
			if own, err = getAs[*RotationKeys](uint64(roth), "rotation keys"); err != nil {
				return nil, err
			}
		}
		// The secret already lives on the whole chain, so the keys are made
		// from it directly; the Galois keys, most of the work, in parallel.
		toSparse, toDense, err := encapsulationKeys(params, btp, sk)
		if err != nil {
			return nil, err
		}
		galEls := append(btp.GaloisElements(params), params.GaloisElementForComplexConjugation())
		var gks []*rlwe.GaloisKey
		var missing []uint64
		for _, g := range galEls {
			if k, ok := own.get(g); ok {
				if err := f.galoisKey(k, fmt.Sprintf("rotation key of Galois element %d", g)); err != nil {
					return nil, err
				}
				gks = append(gks, k)
			} else {
				missing = append(missing, g)
			}
		}
		made, err := genGaloisKeys(params, sk, missing)
		if err != nil {
			return nil, err
		}
		if rlk == nil {
			rlk = rlwe.NewKeyGenerator(params).GenRelinearizationKeyNew(sk)
		}
		return &BootstrappingKey{&bootstrapping.EvaluationKeys{
			EvkDenseToSparse:    toSparse,
			EvkSparseToDense:    toDense,
			MemEvaluationKeySet: rlwe.NewMemEvaluationKeySet(rlk, append(gks, made...)...),
		}}, nil
	})
}

// encapsulationKeys switches from the context's secret to a fresh sparse
// ephemeral secret and back (the sparse-secret encapsulation of bootstrapping).
func encapsulationKeys(params ckks.Parameters, btp *BootstrapParams, sk *rlwe.SecretKey) (toSparse, toDense *rlwe.EvaluationKey, err error) {
	if btp.EphemeralSecretWeight == 0 {
		return nil, nil, fmt.Errorf("the bootstrapping parameters have no ephemeral secret")
	}
	sparse, err := rlwe.NewParametersFromLiteral(rlwe.ParametersLiteral{LogN: params.LogN(), Q: params.Q()[:1], P: params.P()[:1]})
	if err != nil {
		return nil, nil, err
	}
	kgenSparse := rlwe.NewKeyGenerator(sparse)
	skSparse := kgenSparse.GenSecretKeyWithHammingWeightNew(btp.EphemeralSecretWeight)
	return kgenSparse.GenEvaluationKeyNew(sk, skSparse), rlwe.NewKeyGenerator(params).GenEvaluationKeyNew(skSparse, sk), nil
}

// lattigo_genBootstrapSwkPair returns the encapsulation keys of bootstrapping:
// first from the context's secret to a fresh sparse secret, then back.
//
//export lattigo_genBootstrapSwkPair
func lattigo_genBootstrapSwkPair(ph, bh, skh C.uint64_t, first, second *C.uint64_t) C.int {
	return pairExport("lattigo_genBootstrapSwkPair", first, second, func() (any, any, error) {
		params, btp, sk, err := chainArgs[*rlwe.SecretKey](ph, bh, skh, "secret key")
		if err != nil {
			return nil, nil, err
		}
		if err := fitOf(params, "the parameters").secretKey(sk, "secret key"); err != nil {
			return nil, nil, err
		}
		toSparse, toDense, err := encapsulationKeys(params, btp, sk)
		if err != nil {
			return nil, nil, err
		}
		return &SwitchingKey{toSparse}, &SwitchingKey{toDense}, nil
	})
}

// lattigo_bootstrappingKeyBinarySize gives the size of the keys in their
// binary form without writing them: they take gigabytes.
//
//export lattigo_bootstrappingKeyBinarySize
func lattigo_bootstrappingKeyBinarySize(h C.uint64_t, out *C.int64_t) C.int {
	return queryInt("lattigo_bootstrappingKeyBinarySize", out, func() (int64, error) {
		k, err := getAs[*BootstrappingKey](uint64(h), "bootstrapping key")
		if err != nil {
			return 0, err
		}
		return int64(k.BinarySize()), nil
	})
}

// lattigo_genBootstrappingKeyByParams joins keys made elsewhere: the second
// key of lattigo_genBootstrapSwkPair comes before the first.
//
//export lattigo_genBootstrappingKeyByParams
func lattigo_genBootstrappingKeyByParams(rlkh, roth, toDenseH, toSparseH C.uint64_t) C.uint64_t {
	return newObject("lattigo_genBootstrappingKeyByParams", func() (any, error) {
		rlk, rot, err := args2[*rlwe.RelinearizationKey, *RotationKeys](rlkh, "relinearization key", roth, "rotation keys")
		if err != nil {
			return nil, err
		}
		toDense, toSparse, err := args2[*SwitchingKey, *SwitchingKey](toDenseH, "sparse-to-dense key", toSparseH, "dense-to-sparse key")
		if err != nil {
			return nil, err
		}
		var gks []*rlwe.GaloisKey
		for _, g := range rot.elements() {
			k, _ := rot.get(g)
			gks = append(gks, k)
		}
		return &BootstrappingKey{&bootstrapping.EvaluationKeys{
			EvkDenseToSparse:    toSparse.EvaluationKey,
			EvkSparseToDense:    toDense.EvaluationKey,
			MemEvaluationKeySet: rlwe.NewMemEvaluationKeySet(rlk, gks...),
		}}, nil
	})
}

// missingGaloisElements lists the Galois elements the circuit needs and keys lacks.
func missingGaloisElements(btp *BootstrapParams, keys *bootstrapping.EvaluationKeys) []uint64 {
	full := btp.BootstrappingParameters
	need := append(btp.GaloisElements(full), full.GaloisElementForComplexConjugation())
	var missing []uint64
	for _, g := range need {
		if _, err := keys.GetGaloisKey(g); err != nil {
			missing = append(missing, g)
		}
	}
	return missing
}

// tightCollector serialises the making of bootstrappers, each under a collector
// tighter than the library's: the circuit's linear transforms are encoded through
// temporaries which, at the library's growth target of 25%, took the process 2.9
// GB above what the bootstrapper then holds (a peak of 7.95 GB against 5.05 GB
// live, lattigo's set of 16384 slots); at 5%, 1.8 GB. What they took goes back to
// the system at once, not when the scavenger comes by.
var tightCollector sync.Mutex

const bootstrapperGCPercent = 5

func withTightCollector(f func()) {
	tightCollector.Lock()
	defer tightCollector.Unlock()
	// A user's GOGC that is off (negative) or tighter stays.
	if prev := debug.SetGCPercent(bootstrapperGCPercent); prev < bootstrapperGCPercent {
		debug.SetGCPercent(prev)
	} else {
		defer debug.SetGCPercent(prev)
	}
	defer debug.FreeOSMemory()
	f()
}

//export lattigo_newBootstrapper
func lattigo_newBootstrapper(ph, bh, kh C.uint64_t) C.uint64_t {
	return newObject("lattigo_newBootstrapper", func() (any, error) {
		params, btp, keys, err := chainArgs[*BootstrappingKey](ph, bh, kh, "bootstrapping key")
		if err != nil {
			return nil, err
		}
		if m := missingGaloisElements(btp, keys.EvaluationKeys); len(m) > 0 {
			return nil, fmt.Errorf("the bootstrapping key lacks the keys of Galois elements %v", m)
		}
		if err := checkBootstrappingKey(fitOf(params, "the parameters"), keys.EvaluationKeys); err != nil {
			return nil, err
		}
		var ev *bootstrapping.Evaluator
		withTightCollector(func() { ev, err = bootstrapping.NewEvaluator(btp.Parameters, keys.EvaluationKeys) })
		if err != nil {
			return nil, err
		}
		return &Bootstrapper{params: params, eval: ev}, nil
	})
}

// keepsMessage is the bootstrapping circuit's own test (lattigo's
// checkMessageRatio) whether a ciphertext of that scale at level still holds its
// message with the top prime of the level dropped.
func keepsMessage(scale rlwe.Scale, r *ring.Ring, level int, messageRatio float64) bool {
	ratio := rlwe.NewScale(r.ModulusAtLevel[level]).Div(scale)
	return ratio.Cmp(rlwe.NewScale(r.SubRings[level].Modulus).Mul(rlwe.NewScale(messageRatio))) > -1
}

// circuitInput copies of ct what the circuit keeps. Its first step drops, in
// place, the primes above the lowest level at which the message still fits;
// only the primes below are copied, so the caller's ciphertext stays as it was
// without a whole copy of it.
func circuitInput(b *Bootstrapper, ct *rlwe.Ciphertext) (*rlwe.Ciphertext, error) {
	r := b.params.RingQ()
	level := ct.Level()
	for level != 0 && keepsMessage(ct.Scale, r, level, b.eval.Mod1Parameters.MessageRatio()) {
		level--
	}
	polys := make([]ring.Poly, ct.Degree()+1)
	for i := range polys {
		polys[i] = r.AtLevel(level).NewPoly()
		polys[i].CopyLvl(level, ct.Value[i])
	}
	in, err := rlwe.NewCiphertextAtLevelFromPoly(level, polys)
	if err != nil {
		return nil, err
	}
	in.MetaData = ct.MetaData.CopyNew()
	return in, nil
}

// lattigo_bootstrap returns a new ciphertext; the input is left as it was.
//
//export lattigo_bootstrap
func lattigo_bootstrap(bh, cth C.uint64_t) C.uint64_t {
	return newObject("lattigo_bootstrap", func() (any, error) {
		b, ct, err := args2[*Bootstrapper, *rlwe.Ciphertext](bh, "bootstrapper", cth, "ciphertext")
		if err != nil {
			return nil, err
		}
		if ct.Degree() != 1 {
			return nil, fmt.Errorf("ciphertext of degree %d must be relinearized before bootstrapping", ct.Degree())
		}
		if err := fitOf(b.params, "the bootstrapper's parameters").ciphertext(ct, "ciphertext"); err != nil {
			return nil, err
		}
		in, err := circuitInput(b, ct)
		if err != nil {
			return nil, err
		}
		return b.eval.Bootstrap(in)
	})
}

// checkBootstrappingKey checks the keys of the circuit against the chain; the
// dense-to-sparse key lives in a ring of the same degree with fewer primes.
func checkBootstrappingKey(f fit, keys *bootstrapping.EvaluationKeys) error {
	if keys.MemEvaluationKeySet == nil || keys.EvkDenseToSparse == nil || keys.EvkSparseToDense == nil {
		return fmt.Errorf("the bootstrapping key is incomplete")
	}
	if err := f.gadget(&keys.EvkDenseToSparse.GadgetCiphertext, "dense-to-sparse key"); err != nil {
		return err
	}
	if err := f.gadget(&keys.EvkSparseToDense.GadgetCiphertext, "sparse-to-dense key"); err != nil {
		return err
	}
	if keys.RelinearizationKey != nil {
		if err := f.gadget(&keys.RelinearizationKey.GadgetCiphertext, "relinearization key"); err != nil {
			return err
		}
	}
	for g, k := range keys.GaloisKeys {
		if err := f.galoisKey(k, fmt.Sprintf("rotation key of Galois element %d", g)); err != nil {
			return err
		}
	}
	return nil
}

// galoisKeysBeside returns a set of the Galois keys of keys that rot lacks,
// shared with keys, not copied.
func galoisKeysBeside(keys *bootstrapping.EvaluationKeys, rot *RotationKeys) *RotationKeys {
	own := newRotationKeys()
	for g, k := range keys.GaloisKeys {
		if _, held := rot.get(g); !held {
			own.set(k)
		}
	}
	return own
}

// joinRotationKeys returns a set of the keys of both, shared with them; a holds
// the key where both have one.
func joinRotationKeys(a, b *RotationKeys) *RotationKeys {
	joined := newRotationKeys()
	for _, set := range []*RotationKeys{b, a} {
		for _, g := range set.elements() {
			k, _ := set.get(g)
			joined.set(k)
		}
	}
	return joined
}

// sharedKeys counts the keys of keys that are the very objects of rlk and rot.
func sharedKeys(keys *bootstrapping.EvaluationKeys, rlk *rlwe.RelinearizationKey, rot *RotationKeys) int64 {
	var n int64
	if keys.RelinearizationKey == rlk {
		n++
	}
	for g, k := range keys.GaloisKeys {
		if own, held := rot.get(g); held && own == k {
			n++
		}
	}
	return n
}

// lattigo_bootstrappingKeyExtras splits a bootstrapping key into what a saved
// context writes beside its own keys: the Galois keys that the context's set
// roth lacks (a new set that shares them) and the two encapsulation keys (the
// dense-to-sparse one first). The keys the context holds are written once, with
// the context's.
//
//export lattigo_bootstrappingKeyExtras
func lattigo_bootstrappingKeyExtras(kh, roth C.uint64_t, extra, toSparse, toDense *C.uint64_t) C.int {
	return run("lattigo_bootstrappingKeyExtras", func() error {
		if extra == nil || toSparse == nil || toDense == nil {
			return fmt.Errorf("null output pointer")
		}
		keys, rot, err := args2[*BootstrappingKey, *RotationKeys](kh, "bootstrapping key", roth, "rotation keys")
		if err != nil {
			return err
		}
		if keys.EvkDenseToSparse == nil || keys.EvkSparseToDense == nil {
			return fmt.Errorf("the bootstrapping key has no encapsulation keys")
		}
		*toSparse, *toDense = storePair(&SwitchingKey{keys.EvkDenseToSparse}, &SwitchingKey{keys.EvkSparseToDense})
		*extra = C.uint64_t(handles.add(galoisKeysBeside(keys.EvaluationKeys, rot), nil))
		return nil
	})
}

// lattigo_joinRotationKeys returns a new set holding the keys of both sets,
// shared with them, not copied; a holds the key where both have one.
//
//export lattigo_joinRotationKeys
func lattigo_joinRotationKeys(ah, bh C.uint64_t) C.uint64_t {
	return newObject("lattigo_joinRotationKeys", func() (any, error) {
		a, b, err := args2[*RotationKeys, *RotationKeys](ah, "rotation keys", bh, "rotation keys")
		if err != nil {
			return nil, err
		}
		return joinRotationKeys(a, b), nil
	})
}

// lattigo_bootstrappingKeySharing counts the keys of a bootstrapping key that
// are the very objects of the relinearization key rlkh and the rotation keys
// roth: keys held once, not copies of equal value.
//
//export lattigo_bootstrappingKeySharing
func lattigo_bootstrappingKeySharing(kh, rlkh, roth C.uint64_t, out *C.int64_t) C.int {
	return queryInt("lattigo_bootstrappingKeySharing", out, func() (int64, error) {
		keys, rlk, rot, err := args3[*BootstrappingKey, *rlwe.RelinearizationKey, *RotationKeys](kh, "bootstrapping key", rlkh, "relinearization key", roth, "rotation keys")
		if err != nil {
			return 0, err
		}
		return sharedKeys(keys.EvaluationKeys, rlk, rot), nil
	})
}
