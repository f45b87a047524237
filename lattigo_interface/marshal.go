package main

/*
#include "lattigo_interface_types.h"
*/
import "C"

import (
	"bytes"
	"encoding/binary"
	"fmt"
	"io"
	"unsafe"

	"github.com/tuneinsight/lattigo/v6/core/rlwe"
)

// readerFrom is what the lattigo objects implement for binary reading.
type readerFrom interface {
	ReadFrom(io.Reader) (int64, error)
}

// readExact decodes data into obj and refuses short and over-long input: a
// blob must hold exactly one object.
func readExact(obj readerFrom, data []byte) error {
	n, err := obj.ReadFrom(bytes.NewReader(data))
	if err != nil {
		if err == io.EOF {
			err = io.ErrUnexpectedEOF
		}
		return fmt.Errorf("malformed data (%d bytes): %w", len(data), err)
	}
	if n != int64(len(data)) {
		return fmt.Errorf("malformed data: %d bytes after the object", int64(len(data))-n)
	}
	return nil
}

type binaryMarshaler interface{ MarshalBinary() ([]byte, error) }

func marshalExport[T any](op string, h C.uint64_t, write C.lattigoWriteFn, ctx unsafe.Pointer, what string, enc func(T) ([]byte, error)) C.int {
	return run(op, func() error {
		obj, err := getAs[T](uint64(h), what)
		if err != nil {
			return err
		}
		data, err := enc(obj)
		if err != nil {
			return err
		}
		return writeOut(write, ctx, data)
	})
}

func unmarshalExport(op string, p *C.char, n C.uint64_t, dec func([]byte) (any, error)) C.uint64_t {
	return newObject(op, func() (any, error) {
		data, err := goBytes(p, n)
		if err != nil {
			return nil, err
		}
		if len(data) == 0 {
			return nil, fmt.Errorf("no data")
		}
		return dec(data)
	})
}

// readShaped decodes a T after checking the blob's sizes with shape, then
// checks the decoded object with check before anyone can use it.
func readShaped[T any, PT interface {
	*T
	readerFrom
}](shape func(r *shapeReader) error, check func(*T) error) func([]byte) (any, error) {
	return func(b []byte) (any, error) {
		if err := checkShape(b, shape); err != nil {
			return nil, err
		}
		out := PT(new(T))
		if err := readExact(out, b); err != nil {
			return nil, err
		}
		if err := check(out); err != nil {
			return nil, fmt.Errorf("malformed data: %w", err)
		}
		return out, nil
	}
}

func marshalBinary[T binaryMarshaler](x T) ([]byte, error) { return x.MarshalBinary() }

//export lattigo_marshalBinaryParameters
func lattigo_marshalBinaryParameters(h C.uint64_t, write C.lattigoWriteFn, ctx unsafe.Pointer) C.int {
	return marshalExport("lattigo_marshalBinaryParameters", h, write, ctx, "parameters", func(p *Params) ([]byte, error) { return p.MarshalBinary() })
}

//export lattigo_unmarshalBinaryParameters
func lattigo_unmarshalBinaryParameters(p *C.char, n C.uint64_t) C.uint64_t {
	return unmarshalExport("lattigo_unmarshalBinaryParameters", p, n, func(b []byte) (any, error) {
		if err := checkParameterSizes(b); err != nil {
			return nil, err
		}
		out := &Params{}
		if err := out.UnmarshalBinary(b); err != nil {
			return nil, fmt.Errorf("malformed parameters: %w", err)
		}
		return out, nil
	})
}

//export lattigo_marshalBinaryBootstrapParameters
func lattigo_marshalBinaryBootstrapParameters(h C.uint64_t, write C.lattigoWriteFn, ctx unsafe.Pointer) C.int {
	return marshalExport("lattigo_marshalBinaryBootstrapParameters", h, write, ctx, "bootstrapping parameters", func(p *BootstrapParams) ([]byte, error) { return p.MarshalBinary() })
}

//export lattigo_unmarshalBinaryBootstrapParameters
func lattigo_unmarshalBinaryBootstrapParameters(p *C.char, n C.uint64_t) C.uint64_t {
	return unmarshalExport("lattigo_unmarshalBinaryBootstrapParameters", p, n, func(b []byte) (any, error) {
		if err := checkParameterSizes(b); err != nil {
			return nil, err
		}
		out := &BootstrapParams{}
		if err := out.UnmarshalBinary(b); err != nil {
			return nil, fmt.Errorf("malformed bootstrapping parameters: %w", err)
		}
		return out, nil
	})
}

//export lattigo_marshalBinarySecretKey
func lattigo_marshalBinarySecretKey(h C.uint64_t, write C.lattigoWriteFn, ctx unsafe.Pointer) C.int {
	return marshalExport("lattigo_marshalBinarySecretKey", h, write, ctx, "secret key", marshalBinary[*rlwe.SecretKey])
}

//export lattigo_unmarshalBinarySecretKey
func lattigo_unmarshalBinarySecretKey(p *C.char, n C.uint64_t) C.uint64_t {
	return unmarshalExport("lattigo_unmarshalBinarySecretKey", p, n, readShaped[rlwe.SecretKey](shapeSecretKey, selfCheckSecretKey))
}

//export lattigo_marshalBinaryPublicKey
func lattigo_marshalBinaryPublicKey(h C.uint64_t, write C.lattigoWriteFn, ctx unsafe.Pointer) C.int {
	return marshalExport("lattigo_marshalBinaryPublicKey", h, write, ctx, "public key", marshalBinary[*rlwe.PublicKey])
}

//export lattigo_unmarshalBinaryPublicKey
func lattigo_unmarshalBinaryPublicKey(p *C.char, n C.uint64_t) C.uint64_t {
	return unmarshalExport("lattigo_unmarshalBinaryPublicKey", p, n, readShaped[rlwe.PublicKey](shapePublicKey, selfCheckPublicKey))
}

//export lattigo_marshalBinaryRelinearizationKey
func lattigo_marshalBinaryRelinearizationKey(h C.uint64_t, write C.lattigoWriteFn, ctx unsafe.Pointer) C.int {
	return marshalExport("lattigo_marshalBinaryRelinearizationKey", h, write, ctx, "relinearization key", marshalBinary[*rlwe.RelinearizationKey])
}

//export lattigo_unmarshalBinaryRelinearizationKey
func lattigo_unmarshalBinaryRelinearizationKey(p *C.char, n C.uint64_t) C.uint64_t {
	return unmarshalExport("lattigo_unmarshalBinaryRelinearizationKey", p, n, readShaped[rlwe.RelinearizationKey](shapeSwitching, func(k *rlwe.RelinearizationKey) error { return selfCheckGadget(&k.GadgetCiphertext) }))
}

//export lattigo_marshalBinarySwitchingKey
func lattigo_marshalBinarySwitchingKey(h C.uint64_t, write C.lattigoWriteFn, ctx unsafe.Pointer) C.int {
	return marshalExport("lattigo_marshalBinarySwitchingKey", h, write, ctx, "switching key", func(k *SwitchingKey) ([]byte, error) { return k.MarshalBinary() })
}

//export lattigo_unmarshalBinarySwitchingKey
func lattigo_unmarshalBinarySwitchingKey(p *C.char, n C.uint64_t) C.uint64_t {
	return unmarshalExport("lattigo_unmarshalBinarySwitchingKey", p, n, func(b []byte) (any, error) {
		if err := checkShape(b, shapeSwitching); err != nil {
			return nil, err
		}
		out := &rlwe.EvaluationKey{}
		if err := readExact(out, b); err != nil {
			return nil, err
		}
		if err := selfCheckGadget(&out.GadgetCiphertext); err != nil {
			return nil, fmt.Errorf("malformed data: %w", err)
		}
		return &SwitchingKey{out}, nil
	})
}

//export lattigo_marshalBinaryCiphertext
func lattigo_marshalBinaryCiphertext(h C.uint64_t, write C.lattigoWriteFn, ctx unsafe.Pointer) C.int {
	return marshalExport("lattigo_marshalBinaryCiphertext", h, write, ctx, "ciphertext", marshalBinary[*rlwe.Ciphertext])
}

//export lattigo_unmarshalBinaryCiphertext
func lattigo_unmarshalBinaryCiphertext(p *C.char, n C.uint64_t) C.uint64_t {
	return unmarshalExport("lattigo_unmarshalBinaryCiphertext", p, n, readShaped[rlwe.Ciphertext](shapeCiphertext, selfCheckCiphertext))
}

// A rotation-key set is its key count (8 bytes, little-endian), then each key
// by ascending Galois element as an 8-byte length and the key's bytes. Each key
// is marshalled into a buffer of its own size and handed to emit before the next:
// a set of gigabytes never sits whole in the Go heap, where a buffer that doubled
// as it grew held up to twice the set beside the keys.
func writeRotationKeys(r *RotationKeys, emit func([]byte) error) error {
	els := r.elements()
	head := binary.LittleEndian.AppendUint64(nil, uint64(len(els)))
	if err := emit(head); err != nil {
		return err
	}
	for _, g := range els {
		k, _ := r.get(g)
		data, err := k.MarshalBinary()
		if err != nil {
			return err
		}
		if err := emit(binary.LittleEndian.AppendUint64(nil, uint64(len(data)))); err != nil {
			return err
		}
		if err := emit(data); err != nil {
			return err
		}
	}
	return nil
}

func unmarshalRotationKeys(data []byte) (*RotationKeys, error) {
	rd := bytes.NewReader(data)
	var count uint64
	if err := binary.Read(rd, binary.LittleEndian, &count); err != nil {
		return nil, fmt.Errorf("malformed rotation keys: %w", io.ErrUnexpectedEOF)
	}
	// Every key needs at least its 8-byte length.
	if count > uint64(rd.Len())/8 {
		return nil, fmt.Errorf("malformed rotation keys: %d keys announced in %d bytes", count, len(data))
	}
	set := newRotationKeys()
	for i := uint64(0); i < count; i++ {
		var n uint64
		if err := binary.Read(rd, binary.LittleEndian, &n); err != nil {
			return nil, fmt.Errorf("malformed rotation keys: %w", io.ErrUnexpectedEOF)
		}
		if n > uint64(rd.Len()) {
			return nil, fmt.Errorf("malformed rotation keys: key %d of %d bytes, %d left", i, n, rd.Len())
		}
		kb := make([]byte, n)
		if _, err := io.ReadFull(rd, kb); err != nil {
			return nil, err
		}
		if err := checkShape(kb, shapeGaloisKey); err != nil {
			return nil, fmt.Errorf("rotation key %d: %w", i, err)
		}
		k := &rlwe.GaloisKey{}
		if err := readExact(k, kb); err != nil {
			return nil, fmt.Errorf("rotation key %d: %w", i, err)
		}
		if err := selfCheckGaloisKey(k); err != nil {
			return nil, fmt.Errorf("rotation key %d: malformed data: %w", i, err)
		}
		if _, dup := set.get(k.GaloisElement); dup {
			return nil, fmt.Errorf("malformed rotation keys: Galois element %d twice", k.GaloisElement)
		}
		set.set(k)
	}
	if rd.Len() != 0 {
		return nil, fmt.Errorf("malformed rotation keys: %d bytes after the last key", rd.Len())
	}
	return set, nil
}

//export lattigo_marshalBinaryRotationKeys
func lattigo_marshalBinaryRotationKeys(h C.uint64_t, write C.lattigoWriteFn, ctx unsafe.Pointer) C.int {
	return run("lattigo_marshalBinaryRotationKeys", func() error {
		r, err := getAs[*RotationKeys](uint64(h), "rotation keys")
		if err != nil {
			return err
		}
		return writeRotationKeys(r, func(b []byte) error { return writeOut(write, ctx, b) })
	})
}

//export lattigo_unmarshalBinaryRotationKeys
func lattigo_unmarshalBinaryRotationKeys(p *C.char, n C.uint64_t) C.uint64_t {
	return unmarshalExport("lattigo_unmarshalBinaryRotationKeys", p, n, func(b []byte) (any, error) { return unmarshalRotationKeys(b) })
}
