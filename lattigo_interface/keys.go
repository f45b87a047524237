package main

/*
#include <stdint.h>
*/
import "C"

import (
	"fmt"
	"sort"
	"sync"

	"github.com/tuneinsight/lattigo/v6/core/rlwe"
	"github.com/tuneinsight/lattigo/v6/ring"
	"github.com/tuneinsight/lattigo/v6/schemes/ckks"
)

// KeyGenerator generates keys of one parameter set.
type KeyGenerator struct {
	params ckks.Parameters
	mu     sync.Mutex // rlwe.KeyGenerator keeps sampler state
	kgen   *rlwe.KeyGenerator
}

// RotationKeys is a set of Galois keys indexed by Galois element. Evaluation
// keys share it by reference, so keys added later are seen by every evaluator
// made before.
type RotationKeys struct {
	mu   sync.RWMutex
	keys map[uint64]*rlwe.GaloisKey
}

func newRotationKeys() *RotationKeys { return &RotationKeys{keys: make(map[uint64]*rlwe.GaloisKey)} }

func (r *RotationKeys) get(galEl uint64) (*rlwe.GaloisKey, bool) {
	r.mu.RLock()
	defer r.mu.RUnlock()
	k, ok := r.keys[galEl]
	return k, ok
}

func (r *RotationKeys) set(k *rlwe.GaloisKey) {
	r.mu.Lock()
	defer r.mu.Unlock()
	r.keys[k.GaloisElement] = k
}

// elements returns the Galois elements in ascending order.
func (r *RotationKeys) elements() []uint64 {
	r.mu.RLock()
	defer r.mu.RUnlock()
	out := make([]uint64, 0, len(r.keys))
	for g := range r.keys {
		out = append(out, g)
	}
	sort.Slice(out, func(i, j int) bool { return out[i] < out[j] })
	return out
}

// EvaluationKey joins a relinearisation key and a rotation-key set; it is the
// rlwe.EvaluationKeySet of the evaluators.
type EvaluationKey struct {
	mu  sync.RWMutex
	rlk *rlwe.RelinearizationKey
	rot *RotationKeys
}

func (e *EvaluationKey) GetGaloisKey(galEl uint64) (*rlwe.GaloisKey, error) {
	e.mu.RLock()
	rot := e.rot
	e.mu.RUnlock()
	if rot != nil {
		if k, ok := rot.get(galEl); ok {
			return k, nil
		}
	}
	return nil, fmt.Errorf("no rotation key for Galois element %d", galEl)
}

func (e *EvaluationKey) GetGaloisKeysList() []uint64 {
	e.mu.RLock()
	rot := e.rot
	e.mu.RUnlock()
	if rot == nil {
		return nil
	}
	return rot.elements()
}

func (e *EvaluationKey) GetRelinearizationKey() (*rlwe.RelinearizationKey, error) {
	e.mu.RLock()
	defer e.mu.RUnlock()
	if e.rlk == nil {
		return nil, fmt.Errorf("no relinearization key")
	}
	return e.rlk, nil
}

// SwitchingKey is a key-switching key; a rotation key of a set is one too.
type SwitchingKey struct{ *rlwe.EvaluationKey }

// KeyPair is returned by the pair generators as two handles.
func storePair(first, second any) (C.uint64_t, C.uint64_t) {
	return C.uint64_t(handles.add(first, nil)), C.uint64_t(handles.add(second, nil))
}

func pairExport(op string, out1, out2 *C.uint64_t, f func() (any, any, error)) C.int {
	return run(op, func() error {
		if out1 == nil || out2 == nil {
			return fmt.Errorf("null output pointer")
		}
		a, b, err := f()
		if err != nil {
			return err
		}
		*out1, *out2 = storePair(a, b)
		return nil
	})
}

//export lattigo_newKeyGenerator
func lattigo_newKeyGenerator(p C.uint64_t) C.uint64_t {
	return paramsObject("lattigo_newKeyGenerator", p, func(params ckks.Parameters) (any, error) {
		return &KeyGenerator{params: params, kgen: rlwe.NewKeyGenerator(params)}, nil
	})
}

func genKeyPair(kg *KeyGenerator) (any, any) {
	kg.mu.Lock()
	defer kg.mu.Unlock()
	sk, pk := kg.kgen.GenKeyPairNew()
	return sk, pk
}

//export lattigo_genKeyPair
func lattigo_genKeyPair(kgh C.uint64_t, sk *C.uint64_t, pk *C.uint64_t) C.int {
	return pairExport("lattigo_genKeyPair", sk, pk, func() (any, any, error) {
		kg, err := getAs[*KeyGenerator](uint64(kgh), "key generator")
		if err != nil {
			return nil, nil, err
		}
		a, b := genKeyPair(kg)
		return a, b, nil
	})
}

// lattigo_genKeyPairSparse serves bootstrappable parameter sets. The main
// secret follows the parameters' own distribution: the sparse secret of the
// given weight is only the ephemeral key that bootstrapping switches to inside
// its circuit, and a main key that sparse would be open to lattice attacks.
//
//export lattigo_genKeyPairSparse
func lattigo_genKeyPairSparse(kgh C.uint64_t, hw C.uint64_t, sk *C.uint64_t, pk *C.uint64_t) C.int {
	return pairExport("lattigo_genKeyPairSparse", sk, pk, func() (any, any, error) {
		kg, err := getAs[*KeyGenerator](uint64(kgh), "key generator")
		if err != nil {
			return nil, nil, err
		}
		if hw == 0 || uint64(hw) > uint64(kg.params.N()) {
			return nil, nil, fmt.Errorf("secret weight %d out of range 1..%d", uint64(hw), kg.params.N())
		}
		a, b := genKeyPair(kg)
		return a, b, nil
	})
}

//export lattigo_genSecretKey
func lattigo_genSecretKey(kgh C.uint64_t) C.uint64_t {
	return newObject("lattigo_genSecretKey", func() (any, error) {
		kg, err := getAs[*KeyGenerator](uint64(kgh), "key generator")
		if err != nil {
			return nil, err
		}
		kg.mu.Lock()
		defer kg.mu.Unlock()
		return kg.kgen.GenSecretKeyNew(), nil
	})
}

//export lattigo_genPublicKey
func lattigo_genPublicKey(kgh C.uint64_t, skh C.uint64_t) C.uint64_t {
	return newObject("lattigo_genPublicKey", func() (any, error) {
		kg, sk, err := args2[*KeyGenerator, *rlwe.SecretKey](kgh, "key generator", skh, "secret key")
		if err != nil {
			return nil, err
		}
		if err := fitOf(kg.params, "the key generator's parameters").secretKey(sk, "secret key"); err != nil {
			return nil, err
		}
		kg.mu.Lock()
		defer kg.mu.Unlock()
		return kg.kgen.GenPublicKeyNew(sk), nil
	})
}

//export lattigo_genRelinearizationKey
func lattigo_genRelinearizationKey(kgh C.uint64_t, skh C.uint64_t) C.uint64_t {
	return newObject("lattigo_genRelinearizationKey", func() (any, error) {
		kg, sk, err := args2[*KeyGenerator, *rlwe.SecretKey](kgh, "key generator", skh, "secret key")
		if err != nil {
			return nil, err
		}
		if err := fitOf(kg.params, "the key generator's parameters").secretKey(sk, "secret key"); err != nil {
			return nil, err
		}
		kg.mu.Lock()
		defer kg.mu.Unlock()
		return kg.kgen.GenRelinearizationKeyNew(sk), nil
	})
}

// parallel runs work(worker, i) for i in 0..n-1 on up to workers goroutines;
// worker numbers a goroutine, for state of its own. A panic in a goroutine
// cannot reach the recovery of the export, which runs on another one, and
// would end the process: each goroutine recovers its own, keeps draining the
// queue so that the producer never blocks, and the first failure is returned.
func parallel(n, workers int, work func(worker, i int)) error {
	workers = min(workers, n)
	var (
		wg       sync.WaitGroup
		failOnce sync.Once
		failure  error
	)
	next := make(chan int)
	for w := 0; w < workers; w++ {
		wg.Add(1)
		go func(w int) {
			defer wg.Done()
			for i := range next {
				func() {
					defer func() {
						if r := recover(); r != nil {
							failOnce.Do(func() { failure = fmt.Errorf("item %d: %w", i, recovered(r)) })
						}
					}()
					work(w, i)
				}()
			}
		}(w)
	}
	for i := 0; i < n; i++ {
		next <- i
	}
	close(next)
	wg.Wait()
	return failure
}

// genGaloisKeys generates the keys of galEls in parallel, each worker with a
// key generator of its own.
func genGaloisKeys(params ckks.Parameters, sk *rlwe.SecretKey, galEls []uint64) ([]*rlwe.GaloisKey, error) {
	if err := fitOf(params, "the key generator's parameters").secretKey(sk, "secret key"); err != nil {
		return nil, err
	}
	out := make([]*rlwe.GaloisKey, len(galEls))
	kgens := make([]*rlwe.KeyGenerator, 4)
	err := parallel(len(galEls), len(kgens), func(w, i int) {
		if kgens[w] == nil {
			kgens[w] = rlwe.NewKeyGenerator(params)
		}
		out[i] = kgens[w].GenGaloisKeyNew(galEls[i], sk)
	})
	if err != nil {
		return nil, fmt.Errorf("generating rotation keys: %w", err)
	}
	return out, nil
}

//export lattigo_genRotationKeysForRotations
func lattigo_genRotationKeysForRotations(kgh C.uint64_t, skh C.uint64_t, steps *C.int64_t, n C.uint64_t, conjugate C.uint8_t) C.uint64_t {
	return newObject("lattigo_genRotationKeysForRotations", func() (any, error) {
		kg, sk, err := args2[*KeyGenerator, *rlwe.SecretKey](kgh, "key generator", skh, "secret key")
		if err != nil {
			return nil, err
		}
		if n > 1<<20 {
			return nil, fmt.Errorf("implausible number of rotations %d", uint64(n))
		}
		seen := map[uint64]bool{}
		var galEls []uint64
		for _, k := range cSlice(steps, int(n)) {
			g := kg.params.GaloisElement(int(k))
			// Rotation by 0 is the identity and needs no key.
			if g != 1 && !seen[g] {
				seen[g] = true
				galEls = append(galEls, g)
			}
		}
		if conjugate != 0 {
			g := kg.params.GaloisElementForComplexConjugation()
			if !seen[g] {
				galEls = append(galEls, g)
			}
		}
		keys, err := genGaloisKeys(kg.params, sk, galEls)
		if err != nil {
			return nil, err
		}
		set := newRotationKeys()
		for _, k := range keys {
			set.set(k)
		}
		return set, nil
	})
}

//export lattigo_newRotationKeys
func lattigo_newRotationKeys(p *C.uint64_t, n C.uint64_t) C.uint64_t {
	return newObject("lattigo_newRotationKeys", func() (any, error) {
		if n != 0 {
			return nil, fmt.Errorf("only an empty rotation-key set can be created here, not one for %d Galois elements", uint64(n))
		}
		return newRotationKeys(), nil
	})
}

//export lattigo_makeEvaluationKey
func lattigo_makeEvaluationKey(rlkh C.uint64_t, rotH C.uint64_t) C.uint64_t {
	return newObject("lattigo_makeEvaluationKey", func() (any, error) {
		rlk, rot, err := args2[*rlwe.RelinearizationKey, *RotationKeys](rlkh, "relinearization key", rotH, "rotation keys")
		if err != nil {
			return nil, err
		}
		return &EvaluationKey{rlk: rlk, rot: rot}, nil
	})
}

//export lattigo_makeEvaluationKeyOnlyRelin
func lattigo_makeEvaluationKeyOnlyRelin(rlkh C.uint64_t) C.uint64_t {
	return newObject("lattigo_makeEvaluationKeyOnlyRelin", func() (any, error) {
		rlk, err := getAs[*rlwe.RelinearizationKey](uint64(rlkh), "relinearization key")
		if err != nil {
			return nil, err
		}
		return &EvaluationKey{rlk: rlk}, nil
	})
}

//export lattigo_makeEmptyEvaluationKey
func lattigo_makeEmptyEvaluationKey() C.uint64_t {
	return newObject("lattigo_makeEmptyEvaluationKey", func() (any, error) { return &EvaluationKey{}, nil })
}

//export lattigo_setRelinKeyForEvaluationKey
func lattigo_setRelinKeyForEvaluationKey(evkh C.uint64_t, rlkh C.uint64_t) C.int {
	return run("lattigo_setRelinKeyForEvaluationKey", func() error {
		evk, rlk, err := args2[*EvaluationKey, *rlwe.RelinearizationKey](evkh, "evaluation key", rlkh, "relinearization key")
		if err != nil {
			return err
		}
		evk.mu.Lock()
		evk.rlk = rlk
		evk.mu.Unlock()
		return nil
	})
}

//export lattigo_setRotKeysForEvaluationKey
func lattigo_setRotKeysForEvaluationKey(evkh C.uint64_t, roth C.uint64_t) C.int {
	return run("lattigo_setRotKeysForEvaluationKey", func() error {
		evk, rot, err := args2[*EvaluationKey, *RotationKeys](evkh, "evaluation key", roth, "rotation keys")
		if err != nil {
			return err
		}
		evk.mu.Lock()
		evk.rot = rot
		evk.mu.Unlock()
		return nil
	})
}

//export lattigo_switchingKeyExist
func lattigo_switchingKeyExist(roth C.uint64_t, galEl C.uint64_t, out *C.int64_t) C.int {
	return queryInt("lattigo_switchingKeyExist", out, func() (int64, error) {
		rot, err := getAs[*RotationKeys](uint64(roth), "rotation keys")
		if err != nil {
			return 0, err
		}
		if _, ok := rot.get(uint64(galEl)); ok {
			return 1, nil
		}
		return 0, nil
	})
}

//export lattigo_switchingKeyIsCorrect
func lattigo_switchingKeyIsCorrect(swk C.uint64_t, galEl C.uint64_t, sk C.uint64_t, out *C.int64_t) C.int {
	return unsupported("lattigo_switchingKeyIsCorrect")
}

//export lattigo_getNumSwitchingKeys
func lattigo_getNumSwitchingKeys(roth C.uint64_t, out *C.int64_t) C.int {
	return queryInt("lattigo_getNumSwitchingKeys", out, func() (int64, error) {
		rot, err := getAs[*RotationKeys](uint64(roth), "rotation keys")
		if err != nil {
			return 0, err
		}
		return int64(len(rot.elements())), nil
	})
}

// lattigo_getGaloisElementsOfRotationKeys fills out with the set's Galois
// elements in ascending order; n is the room in out.
//
//export lattigo_getGaloisElementsOfRotationKeys
func lattigo_getGaloisElementsOfRotationKeys(roth C.uint64_t, out *C.uint64_t, n C.uint64_t) C.int {
	return run("lattigo_getGaloisElementsOfRotationKeys", func() error {
		rot, err := getAs[*RotationKeys](uint64(roth), "rotation keys")
		if err != nil {
			return err
		}
		els := rot.elements()
		if uint64(len(els)) > uint64(n) {
			return fmt.Errorf("the set holds %d keys, room was given for %d", len(els), uint64(n))
		}
		dst := cSlice(out, len(els))
		for i, g := range els {
			dst[i] = C.uint64_t(g)
		}
		return nil
	})
}

//export lattigo_getSwitchingKey
func lattigo_getSwitchingKey(roth C.uint64_t, galEl C.uint64_t) C.uint64_t {
	return newPart("lattigo_getSwitchingKey", func() (any, any, error) {
		rot, err := getAs[*RotationKeys](uint64(roth), "rotation keys")
		if err != nil {
			return nil, nil, err
		}
		k, ok := rot.get(uint64(galEl))
		if !ok {
			return nil, nil, fmt.Errorf("no key for Galois element %d", uint64(galEl))
		}
		return &SwitchingKey{&k.EvaluationKey}, k, nil
	})
}

//export lattigo_setSwitchingKey
func lattigo_setSwitchingKey(roth C.uint64_t, swkh C.uint64_t, galEl C.uint64_t) C.int {
	return run("lattigo_setSwitchingKey", func() error {
		rot, swk, err := args2[*RotationKeys, *SwitchingKey](roth, "rotation keys", swkh, "switching key")
		if err != nil {
			return err
		}
		if err := selfCheckGadget(&swk.GadgetCiphertext); err != nil {
			return err
		}
		nthRoot := uint64(2 * swk.Value[0][0][0].Q.N())
		g := uint64(galEl)
		if g&1 == 0 || g >= nthRoot {
			return fmt.Errorf("%d is not a Galois element of ring degree %d", g, nthRoot/2)
		}
		rot.set(&rlwe.GaloisKey{GaloisElement: g, NthRoot: nthRoot, EvaluationKey: *swk.EvaluationKey})
		return nil
	})
}

//export lattigo_newSecretKey
func lattigo_newSecretKey(p C.uint64_t) C.uint64_t {
	return paramsObject("lattigo_newSecretKey", p, func(params ckks.Parameters) (any, error) {
		return rlwe.NewSecretKey(params), nil
	})
}

//export lattigo_newPublicKey
func lattigo_newPublicKey(p C.uint64_t) C.uint64_t {
	return paramsObject("lattigo_newPublicKey", p, func(params ckks.Parameters) (any, error) {
		return rlwe.NewPublicKey(params), nil
	})
}

//export lattigo_newRelinearizationKey
func lattigo_newRelinearizationKey(p C.uint64_t) C.uint64_t {
	return paramsObject("lattigo_newRelinearizationKey", p, func(params ckks.Parameters) (any, error) {
		return rlwe.NewRelinearizationKey(params), nil
	})
}

//export lattigo_newSwitchingKey
func lattigo_newSwitchingKey(p C.uint64_t, levelQ C.int64_t, levelP C.int64_t) C.uint64_t {
	return paramsObject("lattigo_newSwitchingKey", p, func(params ckks.Parameters) (any, error) {
		if levelQ < 0 || int(levelQ) > params.MaxLevelQ() || levelP < 0 || int(levelP) > params.MaxLevelP() {
			return nil, fmt.Errorf("levels (%d, %d) out of range (0..%d, 0..%d)", int64(levelQ), int64(levelP), params.MaxLevelQ(), params.MaxLevelP())
		}
		lq, lp := int(levelQ), int(levelP)
		return &SwitchingKey{rlwe.NewEvaluationKey(params, rlwe.EvaluationKeyParameters{LevelQ: &lq, LevelP: &lp})}, nil
	})
}

//export lattigo_copyNewSecretKey
func lattigo_copyNewSecretKey(h C.uint64_t) C.uint64_t {
	return newObject("lattigo_copyNewSecretKey", func() (any, error) {
		sk, err := getAs[*rlwe.SecretKey](uint64(h), "secret key")
		if err != nil {
			return nil, err
		}
		return sk.CopyNew(), nil
	})
}

//export lattigo_copyNewSwitchingKey
func lattigo_copyNewSwitchingKey(h C.uint64_t) C.uint64_t {
	return newObject("lattigo_copyNewSwitchingKey", func() (any, error) {
		k, err := getAs[*SwitchingKey](uint64(h), "switching key")
		if err != nil {
			return nil, err
		}
		return &SwitchingKey{k.CopyNew()}, nil
	})
}

var _ = ring.Standard
