package main

import (
	"testing"

	"github.com/tuneinsight/lattigo/v6/core/rlwe"
	"github.com/tuneinsight/lattigo/v6/schemes/ckks"
)

// A copy holds the same values on rows of its own, and its rows go back for
// reuse when its last handle is released, but never while a part of it lives.
func TestCopiedCiphertextRowsAreRecycledOnlyWhenUnreachable(t *testing.T) {
	params, err := ckks.NewParametersFromLiteral(classicalLiterals[0])
	if err != nil {
		t.Fatal(err)
	}
	ct := ckks.NewCiphertext(params, 1, params.MaxLevel())
	for i, p := range ct.Value {
		for j, row := range p.Coeffs {
			for k := range row {
				row[k] = uint64(i*1000003 + j*1009 + k)
			}
		}
	}
	tab := newHandleTable()
	copyOf := func() (uint64, *bool) {
		cp, recycle := recycledCopy(ct)
		if !cp.Equal(ct) {
			t.Fatal("the copy differs from its source")
		}
		if &cp.Value[0].Coeffs[0][0] == &ct.Value[0].Coeffs[0][0] {
			t.Fatal("the copy shares its source's rows")
		}
		done := false
		return tab.addRecyclable(cp, func() { done = true; recycle() }), &done
	}

	id, recycled := copyOf()
	tab.incref(id)
	tab.decref(id)
	if *recycled {
		t.Fatal("recycled while a reference remains")
	}
	tab.decref(id)
	if !*recycled {
		t.Fatal("not recycled after its last reference")
	}

	id, recycled = copyOf()
	obj, _ := tab.get(id)
	cp := obj.(*rlwe.Ciphertext)
	part := tab.add(&cp.Value[0], cp)
	tab.decref(id)
	tab.decref(part)
	if *recycled {
		t.Fatal("recycled although a part pointed into it")
	}
}
