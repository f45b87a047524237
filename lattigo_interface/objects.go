package main

/*
#include <stdint.h>
*/
import "C"

import (
	"fmt"
	"math"

	"github.com/tuneinsight/lattigo/v6/core/rlwe"
	"github.com/tuneinsight/lattigo/v6/ring"
	"github.com/tuneinsight/lattigo/v6/ring/ringqp"
)

//export lattigo_level
func lattigo_level(h C.uint64_t, out *C.int64_t) C.int {
	return queryInt("lattigo_level", out, func() (int64, error) {
		obj, err := handles.get(uint64(h))
		if err != nil {
			return 0, err
		}
		switch v := obj.(type) {
		case *rlwe.Ciphertext:
			return int64(v.Level()), nil
		case *rlwe.Plaintext:
			return int64(v.Level()), nil
		}
		return 0, fmt.Errorf("handle %d holds a %s, which has no level", uint64(h), kindName(obj))
	})
}

//export lattigo_ciphertextDegree
func lattigo_ciphertextDegree(h C.uint64_t, out *C.int64_t) C.int {
	return queryInt("lattigo_ciphertextDegree", out, func() (int64, error) {
		ct, err := getAs[*rlwe.Ciphertext](uint64(h), "ciphertext")
		if err != nil {
			return 0, err
		}
		return int64(ct.Degree()), nil
	})
}

func metaOf(h C.uint64_t) (*rlwe.MetaData, error) {
	obj, err := handles.get(uint64(h))
	if err != nil {
		return nil, err
	}
	switch v := obj.(type) {
	case *rlwe.Ciphertext:
		return v.MetaData, nil
	case *rlwe.Plaintext:
		return v.MetaData, nil
	}
	return nil, fmt.Errorf("handle %d holds a %s, which has no scale", uint64(h), kindName(obj))
}

func getScale(op string, h C.uint64_t, out *C.double) C.int {
	return queryDouble(op, out, func() (float64, error) {
		md, err := metaOf(h)
		if err != nil {
			return 0, err
		}
		return md.Scale.Float64(), nil
	})
}

func setScale(op string, h C.uint64_t, scale C.double) C.int {
	return run(op, func() error {
		md, err := metaOf(h)
		if err != nil {
			return err
		}
		if !(scale > 0) || math.IsInf(float64(scale), 0) {
			return fmt.Errorf("scale %v must be positive and finite", float64(scale))
		}
		md.Scale = rlwe.NewScale(float64(scale))
		return nil
	})
}

//export lattigo_ciphertextGetScale
func lattigo_ciphertextGetScale(h C.uint64_t, out *C.double) C.int {
	return getScale("lattigo_ciphertextGetScale", h, out)
}

//export lattigo_ciphertextSetScale
func lattigo_ciphertextSetScale(h C.uint64_t, scale C.double) C.int {
	return setScale("lattigo_ciphertextSetScale", h, scale)
}

//export lattigo_plaintextGetScale
func lattigo_plaintextGetScale(h C.uint64_t, out *C.double) C.int {
	return getScale("lattigo_plaintextGetScale", h, out)
}

//export lattigo_plaintextSetScale
func lattigo_plaintextSetScale(h C.uint64_t, scale C.double) C.int {
	return setScale("lattigo_plaintextSetScale", h, scale)
}

//export lattigo_ringN
func lattigo_ringN(h C.uint64_t, out *C.int64_t) C.int {
	return queryInt("lattigo_ringN", out, func() (int64, error) {
		obj, err := handles.get(uint64(h))
		if err != nil {
			return 0, err
		}
		switch v := obj.(type) {
		case *ring.Ring:
			return int64(v.N()), nil
		case *ringqp.Ring:
			return int64(v.N()), nil
		}
		return 0, fmt.Errorf("handle %d holds a %s, not a ring", uint64(h), kindName(obj))
	})
}

//export lattigo_polyDegree
func lattigo_polyDegree(h C.uint64_t, out *C.int64_t) C.int {
	return queryInt("lattigo_polyDegree", out, func() (int64, error) {
		obj, err := handles.get(uint64(h))
		if err != nil {
			return 0, err
		}
		switch v := obj.(type) {
		case *ring.Poly:
			return int64(v.N()), nil
		case *ringqp.Poly:
			return int64(v.Q.N()), nil
		}
		return 0, fmt.Errorf("handle %d holds a %s, not a polynomial", uint64(h), kindName(obj))
	})
}

// lattigo_equals compares two objects of the same kind by value.
//
//export lattigo_equals
func lattigo_equals(a, b C.uint64_t, out *C.int64_t) C.int {
	return queryInt("lattigo_equals", out, func() (int64, error) {
		x, err := handles.get(uint64(a))
		if err != nil {
			return 0, err
		}
		y, err := handles.get(uint64(b))
		if err != nil {
			return 0, err
		}
		eq, err := equalObjects(x, y)
		if err != nil {
			return 0, err
		}
		if eq {
			return 1, nil
		}
		return 0, nil
	})
}

// equalAs compares v with y, which must be of v's kind.
func equalAs[T any](v T, y any, mismatch error, eq func(v, w T) bool) (bool, error) {
	w, ok := y.(T)
	if !ok {
		return false, mismatch
	}
	return eq(v, w), nil
}

func equalObjects(x, y any) (bool, error) {
	mismatch := fmt.Errorf("cannot compare a %s with a %s", kindName(x), kindName(y))
	switch v := x.(type) {
	case *Params:
		return equalAs(v, y, mismatch, func(a, b *Params) bool { return a.Equal(&b.Parameters) })
	case *BootstrapParams:
		return equalAs(v, y, mismatch, func(a, b *BootstrapParams) bool { return a.Equal(&b.Parameters) })
	case *rlwe.SecretKey:
		return equalAs(v, y, mismatch, func(a, b *rlwe.SecretKey) bool { return a.Equal(b) })
	case *rlwe.PublicKey:
		return equalAs(v, y, mismatch, func(a, b *rlwe.PublicKey) bool { return a.Equal(b) })
	case *rlwe.RelinearizationKey:
		return equalAs(v, y, mismatch, func(a, b *rlwe.RelinearizationKey) bool {
			return a.EvaluationKey.GadgetCiphertext.Equal(&b.EvaluationKey.GadgetCiphertext)
		})
	case *SwitchingKey:
		return equalAs(v, y, mismatch, func(a, b *SwitchingKey) bool { return a.GadgetCiphertext.Equal(&b.GadgetCiphertext) })
	case *RotationKeys:
		w, ok := y.(*RotationKeys)
		if !ok {
			return false, mismatch
		}
		ex, ey := v.elements(), w.elements()
		if len(ex) != len(ey) {
			return false, nil
		}
		for i, g := range ex {
			if ey[i] != g {
				return false, nil
			}
			kx, _ := v.get(g)
			ky, _ := w.get(g)
			if kx.GaloisElement != ky.GaloisElement || !kx.GadgetCiphertext.Equal(&ky.GadgetCiphertext) {
				return false, nil
			}
		}
		return true, nil
	case *rlwe.Ciphertext:
		return equalAs(v, y, mismatch, func(a, b *rlwe.Ciphertext) bool { return a.Equal(b) })
	case *rlwe.Plaintext:
		return equalAs(v, y, mismatch, func(a, b *rlwe.Plaintext) bool { return a.Equal(b) })
	case *ring.Poly:
		return equalAs(v, y, mismatch, func(a, b *ring.Poly) bool { return a.Equal(b) })
	}
	return false, fmt.Errorf("objects of kind %s cannot be compared", kindName(x))
}

