package main

import (
	"encoding/binary"
	"strings"
	"testing"

	"github.com/tuneinsight/lattigo/v6/core/rlwe"
	"github.com/tuneinsight/lattigo/v6/schemes/ckks"
)

// Blobs whose size fields announce more than they hold are refused before
// lattigo allocates for them; genuine blobs pass.
func TestShapeChecksRefuseInflatedSizes(t *testing.T) {
	params, err := ckks.NewParametersFromLiteral(classicalLiterals[0])
	if err != nil {
		t.Fatal(err)
	}
	kgen := rlwe.NewKeyGenerator(params)
	sk, pk := kgen.GenKeyPairNew()
	rlk := kgen.GenRelinearizationKeyNew(sk)
	gk := kgen.GenGaloisKeyNew(params.GaloisElement(1), sk)
	ct, _ := rlwe.NewEncryptor(params, pk).EncryptNew(ckks.NewPlaintext(params, 1))
	cases := []struct {
		name  string
		blob  func() ([]byte, error)
		shape func(*shapeReader) error
		at    int // offset of a size field
	}{
		{"secret key", sk.MarshalBinary, shapeSecretKey, 0},
		{"public key", pk.MarshalBinary, shapePublicKey, 0},
		{"relinearization key", rlk.MarshalBinary, shapeSwitching, 8},
		{"galois key", gk.MarshalBinary, shapeGaloisKey, 24},
		{"ciphertext", ct.MarshalBinary, shapeCiphertext, 1 + new(rlwe.MetaData).BinarySize()},
	}
	for _, c := range cases {
		b, err := c.blob()
		if err != nil {
			t.Fatal(err)
		}
		if err := checkShape(b, c.shape); err != nil {
			t.Errorf("%s: genuine blob refused: %v", c.name, err)
		}
		bad := append([]byte(nil), b...)
		binary.LittleEndian.PutUint64(bad[c.at:], 1<<40)
		if err := checkShape(bad, c.shape); err == nil || !strings.Contains(err.Error(), "announces") {
			t.Errorf("%s: inflated size accepted (%v)", c.name, err)
		}
		if err := checkShape(b[:len(b)-1], c.shape); err == nil {
			t.Errorf("%s: truncated blob accepted", c.name)
		}
	}
	if err := checkParameterSizes([]byte(`{"LogN": 40, "LogQ": [30]}`)); err == nil {
		t.Error("LogN 40 accepted")
	}
	p, _ := (&Params{params}).MarshalBinary()
	if err := checkParameterSizes(p); err != nil {
		t.Error(err)
	}
}
