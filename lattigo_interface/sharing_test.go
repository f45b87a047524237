package main

import (
	"testing"

	"github.com/tuneinsight/lattigo/v6/circuits/ckks/bootstrapping"
	"github.com/tuneinsight/lattigo/v6/core/rlwe"
)

// A saved bootstrappable context writes the keys that its bootstrapping key shares
// with it once, and a loaded one joins them back by reference: the key objects
// themselves, never copies of equal value.
func TestBootstrappingKeysAreSplitAndJoinedByReference(t *testing.T) {
	params := mustParams(t, 0)
	kgen := rlwe.NewKeyGenerator(params)
	sk := kgen.GenSecretKeyNew()
	rlk := kgen.GenRelinearizationKeyNew(sk)
	gk := func(k int) *rlwe.GaloisKey { return kgen.GenGaloisKeyNew(params.GaloisElement(k), sk) }
	context := newRotationKeys()
	one, two := gk(1), gk(2)
	context.set(one)
	context.set(two)
	// The circuit's own key beside the shared ones.
	five := gk(5)
	keys := &bootstrapping.EvaluationKeys{MemEvaluationKeySet: rlwe.NewMemEvaluationKeySet(rlk, one, two, five)}
	if n := sharedKeys(keys, rlk, context); n != 3 {
		t.Errorf("%d keys shared, expected the relinearization key and two rotation keys", n)
	}

	extra := galoisKeysBeside(keys, context)
	if got := extra.elements(); len(got) != 1 || got[0] != five.GaloisElement {
		t.Fatalf("beside the context's keys: %v", got)
	}
	if k, _ := extra.get(five.GaloisElement); k != five {
		t.Error("the circuit's own key was copied")
	}

	joined := joinRotationKeys(extra, context)
	if len(joined.elements()) != 3 {
		t.Fatalf("joined %v", joined.elements())
	}
	loaded := &bootstrapping.EvaluationKeys{MemEvaluationKeySet: rlwe.NewMemEvaluationKeySet(rlk)}
	for _, g := range joined.elements() {
		k, _ := joined.get(g)
		loaded.GaloisKeys[g] = k
	}
	if n := sharedKeys(loaded, rlk, context); n != 3 {
		t.Errorf("%d keys of the joined set are the context's, expected 3", n)
	}
	// Equal values are not the same keys.
	copied := newRotationKeys()
	copied.set(one.CopyNew())
	if n := sharedKeys(keys, rlk, copied); n != 1 {
		t.Errorf("a copy of equal value counted as shared: %d", n)
	}
}
