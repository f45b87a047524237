package main

import (
	"encoding/binary"
	"encoding/json"
	"fmt"
	"io"
	"math/big"

	"github.com/tuneinsight/lattigo/v6/core/rlwe"
)

// Marshalled objects come from files and peers. lattigo's readers allocate
// what a size field announces before reading the data, and an allocation
// larger than memory stops the whole process, so every size is checked
// against the bytes that are really there before lattigo sees the blob.

type shapeReader struct {
	data []byte
	pos  int
}

func (r *shapeReader) remaining() uint64 { return uint64(len(r.data) - r.pos) }

func (r *shapeReader) u64() (uint64, error) {
	if r.remaining() < 8 {
		return 0, io.ErrUnexpectedEOF
	}
	v := binary.LittleEndian.Uint64(r.data[r.pos:])
	r.pos += 8
	return v, nil
}

// count reads a size field and checks that count items of at least minBytes
// each fit in what is left.
func (r *shapeReader) count(minBytes uint64) (int, error) {
	n, err := r.u64()
	if err != nil {
		return 0, err
	}
	if n > r.remaining()/minBytes {
		return 0, fmt.Errorf("a size field announces %d items in %d remaining bytes", n, r.remaining())
	}
	return int(n), nil
}

func (r *shapeReader) skip(n uint64) error {
	if r.remaining() < n {
		return io.ErrUnexpectedEOF
	}
	r.pos += int(n)
	return nil
}

// vector of uint64: its size, then the values.
func (r *shapeReader) words() error {
	n, err := r.count(8)
	if err != nil {
		return err
	}
	return r.skip(uint64(n) * 8)
}

// list reads a size field, then that many items with item; every item takes
// at least minBytes.
func (r *shapeReader) list(minBytes uint64, item func() error) error {
	n, err := r.count(minBytes)
	if err != nil {
		return err
	}
	for i := 0; i < n; i++ {
		if err := item(); err != nil {
			return err
		}
	}
	return nil
}

// ring.Poly: a matrix of uint64, one row per prime.
func (r *shapeReader) poly() error { return r.list(8, r.words) }

func (r *shapeReader) polyQP() error {
	if err := r.poly(); err != nil {
		return err
	}
	return r.poly()
}

func (r *shapeReader) vectorQP() error { return r.list(16, r.polyQP) }

// nonEmpty is list for a list that needs one item at least.
func (r *shapeReader) nonEmpty(minBytes uint64, item func() error) error {
	at := r.pos
	n, err := r.u64()
	if err != nil {
		return err
	}
	if n == 0 {
		return fmt.Errorf("an empty list where one item at least is needed")
	}
	r.pos = at
	return r.list(minBytes, item)
}

// rlwe.GadgetCiphertext, the body of every key-switching key. lattigo's reader
// looks at its first entry unchecked, so none of its lists may be empty.
func (r *shapeReader) gadget() error {
	if _, err := r.u64(); err != nil { // base-two decomposition
		return err
	}
	return r.nonEmpty(8, func() error { return r.nonEmpty(8, func() error { return r.nonEmpty(16, r.polyQP) }) })
}

func (r *shapeReader) ciphertext() error {
	if r.remaining() < 1 {
		return io.ErrUnexpectedEOF
	}
	hasMetaData := r.data[r.pos]
	r.pos++
	if hasMetaData == 1 {
		size := uint64(new(rlwe.MetaData).BinarySize())
		if r.remaining() < size {
			return io.ErrUnexpectedEOF
		}
		if err := checkScaleText(r.data[r.pos : r.pos+int(size)]); err != nil {
			return err
		}
		r.pos += int(size)
	}
	return r.list(8, r.poly)
}

func checkShape(data []byte, walk func(r *shapeReader) error) error {
	r := &shapeReader{data: data}
	if err := walk(r); err != nil {
		if err == io.ErrUnexpectedEOF {
			return fmt.Errorf("malformed data (%d bytes): %w", len(data), err)
		}
		return fmt.Errorf("malformed data (%d bytes): %v", len(data), err)
	}
	return nil
}

var (
	shapeSecretKey  = func(r *shapeReader) error { return r.polyQP() }
	shapePublicKey  = func(r *shapeReader) error { return r.vectorQP() }
	shapeSwitching  = func(r *shapeReader) error { return r.gadget() }
	shapeCiphertext = func(r *shapeReader) error { return r.ciphertext() }
	shapeGaloisKey  = func(r *shapeReader) error {
		if err := r.skip(16); err != nil { // Galois element and root of unity order
			return err
		}
		return r.gadget()
	}
)

// checkParameterSizes bounds the ring degree and the prime counts of a
// marshalled parameter set (JSON) before lattigo builds its rings.
func checkParameterSizes(data []byte) error {
	var v any
	if err := json.Unmarshal(data, &v); err != nil {
		return fmt.Errorf("malformed parameters: %w", err)
	}
	var walk func(any) error
	walk = func(x any) error {
		switch t := x.(type) {
		case map[string]any:
			if err := checkRingCost(t); err != nil {
				return err
			}
			for k, e := range t {
				switch k {
				case "LogN", "LogNthRoot":
					if n, ok := e.(float64); ok && (n < 0 || n > 18) {
						return fmt.Errorf("malformed parameters: %s %v out of range 0..18", k, n)
					}
				case "Q", "P", "LogQ", "LogP":
					if a, ok := e.([]any); ok && len(a) > 255 {
						return fmt.Errorf("malformed parameters: %d primes in %s, at most 255", len(a), k)
					}
				}
				if err := walk(e); err != nil {
					return err
				}
			}
		case []any:
			for _, e := range t {
				if err := walk(e); err != nil {
					return err
				}
			}
		}
		return nil
	}
	return walk(v)
}

// checkRingCost bounds ring degree times prime count of one parameter
// literal: lattigo builds the rings and their tables before any key exists,
// so a small blob could otherwise cost gigabytes.
func checkRingCost(lit map[string]any) error {
	logN := -1
	for _, k := range []string{"LogN", "LogNthRoot"} {
		if n, ok := lit[k].(float64); ok {
			if k == "LogNthRoot" {
				n--
			}
			if int(n) > logN {
				logN = int(n)
			}
		}
	}
	if logN < 0 || logN > 18 {
		return nil // no ring here, or refused by the range check
	}
	primes := 0
	for _, pair := range [][2]string{{"Q", "LogQ"}, {"P", "LogP"}} {
		a, _ := lit[pair[0]].([]any)
		b, _ := lit[pair[1]].([]any)
		primes += max(len(a), len(b))
	}
	if primes<<logN > maxRingPrimes {
		return fmt.Errorf("malformed parameters: ring degree 2^%d with %d primes exceeds the largest served set (2^16 with 64 primes)", logN, primes)
	}
	return nil
}

// checkScaleText checks the scale in a ciphertext's metadata (JSON): lattigo's
// reader dereferences the result of parsing its modulus without checking that
// the text parsed.
func checkScaleText(meta []byte) error {
	var aux struct {
		PlaintextMetaData struct {
			Scale struct{ Value, Mod string }
		}
	}
	if err := json.Unmarshal(meta, &aux); err != nil {
		return fmt.Errorf("metadata: %v", err)
	}
	scale := aux.PlaintextMetaData.Scale
	for _, text := range []string{scale.Value, scale.Mod} {
		if _, ok := new(big.Float).SetString(text); !ok {
			return fmt.Errorf("metadata: the scale %q is not a number", text)
		}
	}
	return nil
}
