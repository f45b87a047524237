package main

import (
	"sync"

	"github.com/tuneinsight/lattigo/v6/core/rlwe"
	"github.com/tuneinsight/lattigo/v6/ring"
)

// Fresh memory for a ciphertext costs far more than copying into it: a row of
// 2^13 coefficients or more is a large object that the runtime zeroes and the
// system faults in page by page, and a stream of them keeps the collector
// busy. Copies therefore take their rows from pools of spare rows, one pool
// per row length, and give them back when their handle is released. The pools
// hold rows only between collections, so idle memory is not kept.
var rowPools sync.Map // row length -> *sync.Pool of *[]uint64

func rowPool(n int) *sync.Pool {
	if p, ok := rowPools.Load(n); ok {
		return p.(*sync.Pool)
	}
	p, _ := rowPools.LoadOrStore(n, &sync.Pool{})
	return p.(*sync.Pool)
}

// takeRow is a row of n coefficients whose content is left to the caller to
// overwrite.
func takeRow(n int) []uint64 {
	if r, ok := rowPool(n).Get().(*[]uint64); ok {
		return *r
	}
	return make([]uint64, n)
}

func giveRow(r []uint64) {
	rowPool(len(r)).Put(&r)
}

// recycledCopy is a deep copy of ct on pooled rows, and the function that
// returns those rows once nothing reaches the copy any more. The rows it
// returns are the ones it took: an operation that later grows the copy adds
// rows of its own, which the collector keeps as usual.
func recycledCopy(ct *rlwe.Ciphertext) (*rlwe.Ciphertext, func()) {
	var rows [][]uint64
	value := make([]ring.Poly, len(ct.Value))
	for i, p := range ct.Value {
		coeffs := make([][]uint64, len(p.Coeffs))
		for j, src := range p.Coeffs {
			r := takeRow(len(src))
			copy(r, src)
			coeffs[j] = r
			rows = append(rows, r)
		}
		value[i] = ring.Poly{Coeffs: coeffs}
	}
	out := &rlwe.Ciphertext{Element: rlwe.Element[ring.Poly]{Value: value, MetaData: ct.MetaData.CopyNew()}}
	return out, func() {
		for _, r := range rows {
			giveRow(r)
		}
	}
}
