package main

import (
	"encoding/binary"
	"encoding/json"
	"runtime"
	"strings"
	"testing"

	"github.com/tuneinsight/lattigo/v6/core/rlwe"
	"github.com/tuneinsight/lattigo/v6/ring"
	"github.com/tuneinsight/lattigo/v6/schemes/ckks"
)

func mustParams(t *testing.T, i int) ckks.Parameters {
	t.Helper()
	p, err := ckks.NewParametersFromLiteral(classicalLiterals[i])
	if err != nil {
		t.Fatal(err)
	}
	return p
}

// Decoded objects whose rows, levels or metadata contradict each other are
// refused before lattigo's unchecked loops or buffers sized from them see them.
func TestDecodedObjectsMustBeConsistent(t *testing.T) {
	params := mustParams(t, 0)
	kgen := rlwe.NewKeyGenerator(params)
	sk, pk := kgen.GenKeyPairNew()
	ct, err := rlwe.NewEncryptor(params, pk).EncryptNew(ckks.NewPlaintext(params, 1))
	if err != nil {
		t.Fatal(err)
	}
	gk := kgen.GenGaloisKeyNew(params.GaloisElement(1), sk)
	cut := func(p ring.Poly, row, n int) { p.Coeffs[row] = p.Coeffs[row][:n] }

	decodeCt := readShaped[rlwe.Ciphertext](shapeCiphertext, selfCheckCiphertext)
	ctCases := []struct {
		name   string
		mutate func(c *rlwe.Ciphertext)
		want   string // "" for a genuine blob
	}{
		{"genuine", func(c *rlwe.Ciphertext) {}, ""},
		{"row of 1", func(c *rlwe.Ciphertext) { cut(c.Value[1], 0, 1) }, "row 0 holds 1 coefficients"},
		{"row of 4", func(c *rlwe.Ciphertext) { cut(c.Value[0], 1, 4) }, "row 1 holds 4 coefficients"},
		{"row of 12", func(c *rlwe.Ciphertext) { cut(c.Value[1], 1, 12) }, "holds 12 coefficients"},
		{"all rows of 12", func(c *rlwe.Ciphertext) {
			for i := range c.Value {
				for r := range c.Value[i].Coeffs {
					cut(c.Value[i], r, 12)
				}
			}
		}, "not a ring degree"},
		{"polynomials at two levels", func(c *rlwe.Ciphertext) { c.Value[1].Coeffs = c.Value[1].Coeffs[:1] }, "polynomial 1 has 1 rows"},
		{"four polynomials", func(c *rlwe.Ciphertext) { c.Value = append(c.Value, c.Value[0], c.Value[1]) }, "4 polynomials"},
		{"2^40 slots", func(c *rlwe.Ciphertext) { c.LogDimensions.Cols = 40 }, "log2 dimensions 0x40"},
		{"matrix dimensions", func(c *rlwe.Ciphertext) { c.LogDimensions.Rows = 1 }, "log2 dimensions 1x"},
		{"zero scale", func(c *rlwe.Ciphertext) { c.Scale = rlwe.NewScale(0) }, "scale 0"},
		{"no metadata", func(c *rlwe.Ciphertext) { c.MetaData = nil }, "no metadata"},
	}
	// A scale modulus that is not a number made lattigo's reader dereference nil.
	blob, err := ct.MarshalBinary()
	if err != nil {
		t.Fatal(err)
	}
	at := strings.Index(string(blob), `"Mod":"0.`)
	if at < 0 {
		t.Fatal("no scale modulus in the blob")
	}
	badMod := append([]byte(nil), blob...)
	badMod[at+7] = 'x'
	if _, err := decodeCt(badMod); err == nil || !strings.Contains(err.Error(), "is not a number") {
		t.Errorf("scale modulus not a number: %v", err)
	}
	for _, c := range ctCases {
		m := ct.CopyNew()
		c.mutate(m)
		b, err := m.MarshalBinary()
		if err != nil {
			t.Fatal(err)
		}
		_, err = decodeCt(b)
		if c.want == "" && err != nil {
			t.Errorf("%s: refused: %v", c.name, err)
		}
		if c.want != "" && (err == nil || !strings.Contains(err.Error(), c.want)) {
			t.Errorf("%s: got %v, want an error with %q", c.name, err, c.want)
		}
	}

	// Key-switching keys with an empty matrix, row or entry made lattigo's reader
	// index an empty list.
	decodeRlk := readShaped[rlwe.RelinearizationKey](shapeSwitching, func(k *rlwe.RelinearizationKey) error { return selfCheckGadget(&k.GadgetCiphertext) })
	u64s := func(v ...uint64) []byte {
		b := make([]byte, 8*len(v))
		for i, x := range v {
			binary.LittleEndian.PutUint64(b[8*i:], x)
		}
		return b
	}
	for _, blob := range [][]byte{
		append(u64s(0, 0), make([]byte, 52)...),       // no rows
		append(u64s(0, 1, 0), make([]byte, 44)...),    // an empty row
		append(u64s(0, 1, 1, 0), make([]byte, 36)...), // an empty entry
	} {
		if _, err := decodeRlk(blob); err == nil || !strings.Contains(err.Error(), "empty list") {
			t.Errorf("empty gadget part %x: %v", blob[:32], err)
		}
	}

	// Keys: a short row, a Galois element of another ring, a gadget entry at another level.
	badSk := sk.CopyNew()
	cut(badSk.Value.Q, 1, 4)
	badGk := gk.CopyNew()
	badGk.NthRoot = 4 * uint64(params.N())
	mixedGk := gk.CopyNew()
	mixedGk.Value[0][0][1].Q.Coeffs = mixedGk.Value[0][0][1].Q.Coeffs[:1]
	keyCases := []struct {
		name   string
		decode func() error
		want   string
	}{
		{"secret key", func() error { return selfCheckSecretKey(sk) }, ""},
		{"secret key with a short row", func() error { return selfCheckSecretKey(badSk) }, "holds 4 coefficients"},
		{"rotation key", func() error { return selfCheckGaloisKey(gk) }, ""},
		{"rotation key of another ring", func() error { return selfCheckGaloisKey(badGk) }, "Galois element"},
		{"rotation key at two levels", func() error { return selfCheckGaloisKey(mixedGk) }, "entry (0, 0, 1)"},
	}
	for _, c := range keyCases {
		err := c.decode()
		if (c.want == "") != (err == nil) || (err != nil && !strings.Contains(err.Error(), c.want)) {
			t.Errorf("%s: got %v, want %q", c.name, err, c.want)
		}
	}
}

// Ring degree times prime count of a decoded parameter set is bounded by the
// largest served set; every served set passes.
func TestParameterCostIsBounded(t *testing.T) {
	genuine, err := (&Params{mustParams(t, 4)}).MarshalBinary()
	if err != nil {
		t.Fatal(err)
	}
	if err := checkParameterSizes(genuine); err != nil {
		t.Fatalf("the largest classical set refused: %v", err)
	}
	for i := 0; i < toyFirst+len(toyOf); i++ {
		b, err := newBootstrapParams(i)
		if err != nil {
			t.Fatal(err)
		}
		data, err := b.MarshalBinary()
		if err != nil {
			t.Fatal(err)
		}
		if err := checkParameterSizes(data); err != nil {
			t.Errorf("bootstrapping set %d refused: %v", i, err)
		}
	}
	var lit map[string]any
	if err := json.Unmarshal(genuine, &lit); err != nil {
		t.Fatal(err)
	}
	primes := func(n int) []any {
		out := make([]any, n)
		for i := range out {
			out[i] = 40
		}
		return out
	}
	cases := []struct {
		logN    int
		q       int
		refused bool
	}{
		{18, 255, true},
		{17, 64, true},
		{16, 65, true},
		{16, 60, false},
		{14, 200, false},
	}
	for _, c := range cases {
		lit["LogN"] = c.logN
		lit["LogNthRoot"] = c.logN + 1
		lit["Q"] = primes(c.q)
		lit["P"] = primes(4)
		data, _ := json.Marshal(lit)
		err := checkParameterSizes(data)
		if (err != nil) != c.refused {
			t.Errorf("2^%d with %d+4 primes: %v", c.logN, c.q, err)
		}
		// Parameters made from prime sizes are bounded alike.
		if c.refused {
			logQ := make([]int, c.q)
			for i := range logQ {
				logQ[i] = 40
			}
			if _, err := newParamsFromLiteral(ckks.ParametersLiteral{LogN: c.logN, LogQ: logQ, LogP: []int{40, 40, 40, 40}, LogDefaultScale: 30}); err == nil || !strings.Contains(err.Error(), "largest served set") {
				t.Errorf("made from sizes, 2^%d with %d+4 primes: %v", c.logN, c.q, err)
			}
		}
	}
}

// exportFails runs an export on this thread and returns its error message.
func exportFails(t *testing.T, name string, failed bool) string {
	t.Helper()
	msg := takeLastError()
	if !failed {
		t.Errorf("%s: accepted", name)
	}
	return msg
}

// Objects of one parameter set handed to objects of another are refused by
// the export, naming the argument, before any arithmetic.
func TestMixedParameterSetsAreRefused(t *testing.T) {
	runtime.LockOSThread()
	defer runtime.UnlockOSThread()
	type set struct {
		params, kg, sk, pk, evk, ev, enc, dec, ecd, pt, ct, out, rot, swk cHandle
	}
	build := func(p cHandle) set {
		kg := lattigo_newKeyGenerator(p)
		sk := lattigo_genSecretKey(kg)
		pk := lattigo_genPublicKey(kg, sk)
		rlk := lattigo_genRelinearizationKey(kg, sk)
		rot := lattigo_genRotationKeysForRotations(kg, sk, nil, 0, 1)
		evk := lattigo_makeEvaluationKey(rlk, rot)
		enc := lattigo_newEncryptorFromPk(p, pk)
		pt := lattigo_newPlaintext(p, 1)
		s := set{p, kg, sk, pk, evk, lattigo_newEvaluator(p, evk), enc, lattigo_newDecryptor(p, sk), lattigo_newEncoder(p),
			pt, lattigo_encryptNew(enc, pt), lattigo_newCiphertext(p, 1, 1), rot, lattigo_newSwitchingKey(p, 0, 0)}
		for _, h := range []cHandle{s.params, s.ev, s.ct, s.dec, s.ecd, s.out, s.swk} {
			if h == 0 {
				t.Fatalf("building a set: %s", takeLastError())
			}
		}
		return s
	}
	a, b := build(lattigo_getDefaultClassicalParams(0)), build(lattigo_getDefaultClassicalParams(1))
	cases := []struct {
		name   string
		call   func() bool // true when the export failed
		naming string
	}{
		{"add, second ciphertext", func() bool { return lattigo_add((a.ev), (a.ct), (b.ct), (a.out)) != statusOK }, "second ciphertext"},
		{"add, input ciphertext", func() bool { return lattigo_add((a.ev), (b.ct), (a.ct), (a.out)) != statusOK }, "input ciphertext"},
		{"add, output ciphertext", func() bool { return lattigo_add((a.ev), (a.ct), (a.ct), (b.out)) != statusOK }, "output ciphertext"},
		{"addPlain", func() bool { return lattigo_addPlain((a.ev), (a.ct), (b.pt), (a.out)) != statusOK }, "plaintext"},
		{"mulRelinNew", func() bool { return lattigo_mulRelinNew((a.ev), (a.ct), (b.ct)) == 0 }, "second ciphertext"},
		{"rotate", func() bool { return lattigo_rotate((a.ev), (b.ct), 1, (b.out)) != statusOK }, "input ciphertext"},
		{"switchKeys", func() bool { return lattigo_switchKeys((a.ev), (a.ct), (b.swk), (a.out)) != statusOK }, "switching key"},
		{"encryptNew", func() bool { return lattigo_encryptNew((a.enc), (b.pt)) == 0 }, "plaintext"},
		{"decryptNew", func() bool { return lattigo_decryptNew((a.dec), (b.ct)) == 0 }, "ciphertext"},
		{"decode", func() bool { return lattigo_decode((a.ecd), (b.pt), 0, nil) != statusOK }, "plaintext"},
		{"newEvaluator", func() bool { return lattigo_newEvaluator((a.params), (b.evk)) == 0 }, "relinearization key"},
		{"evaluatorWithKey", func() bool { return lattigo_evaluatorWithKey((a.ev), (b.evk)) == 0 }, "relinearization key"},
		{"newEncryptorFromPk", func() bool { return lattigo_newEncryptorFromPk((a.params), (b.pk)) == 0 }, "public key"},
		{"newDecryptor", func() bool { return lattigo_newDecryptor((a.params), (b.sk)) == 0 }, "secret key"},
		{"genPublicKey", func() bool { return lattigo_genPublicKey((a.kg), (b.sk)) == 0 }, "secret key"},
		{"genRelinearizationKey", func() bool { return lattigo_genRelinearizationKey((a.kg), (b.sk)) == 0 }, "secret key"},
		{"genRotationKeysForRotations", func() bool { return lattigo_genRotationKeysForRotations((a.kg), (b.sk), nil, 0, 1) == 0 }, "secret key"},
		{"encode past the slots", func() bool { return lattigo_encode((a.ecd), nil, 62, (a.pt)) != statusOK }, "log2 length 62"},
		{"encodeNew past the slots", func() bool { return lattigo_encodeNew((a.ecd), nil, 1, 40, 30) == 0 }, "log2 length 40"},
		{"encode without values", func() bool { return lattigo_encode((a.ecd), nil, 3, (a.pt)) != statusOK }, "null values"},
	}
	for _, c := range cases {
		msg := exportFails(t, c.name, c.call())
		if !strings.Contains(msg, c.naming) {
			t.Errorf("%s: message %q does not name the %s", c.name, msg, c.naming)
		}
	}
	// A key of the other set added to a shared rotation-key set after the
	// evaluator was made is refused when the evaluator looks it up.
	var conjB cHandle
	lattigo_galoisElementForRowRotation(b.params, &conjB)
	bSwk := lattigo_getSwitchingKey(b.rot, conjB)
	if lattigo_setSwitchingKey(a.rot, bSwk, cHandle(mustParams(t, 0).GaloisElement(3))) != statusOK {
		// The set refuses it itself: a Galois element is checked against the key's ring.
		takeLastError()
	} else if lattigo_rotate((a.ev), (a.ct), 3, (a.out)) == statusOK {
		t.Error("rotation with a key of another parameter set accepted")
	} else if msg := takeLastError(); !strings.Contains(msg, "rotation key of Galois element") {
		t.Errorf("rotation: message %q", msg)
	}
	// Within one set everything still works.
	if lattigo_add((a.ev), (a.ct), (a.ct), (a.out)) != statusOK || lattigo_decryptNew((a.dec), (a.out)) == 0 {
		t.Errorf("same-set arithmetic failed: %s", takeLastError())
	}
}

// A panic in a worker goroutine of an export becomes the export's error
// instead of ending the process.
func TestWorkerPanicsBecomeErrors(t *testing.T) {
	for _, c := range []struct{ n, panicAt int }{{10, -1}, {10, 0}, {10, 7}, {2, 1}} {
		done := make([]bool, c.n)
		err := parallel(c.n, 4, func(_, i int) {
			if i == c.panicAt {
				var m map[int]int
				m[i] = 1
			}
			done[i] = true
		})
		if c.panicAt < 0 && err != nil {
			t.Errorf("%v: %v", c, err)
		}
		if c.panicAt >= 0 && (err == nil || !strings.Contains(err.Error(), "internal error")) {
			t.Errorf("%v: got %v", c, err)
		}
		// Every other item is still processed: the workers keep draining.
		for i, d := range done {
			if !d && i != c.panicAt {
				t.Errorf("%v: item %d skipped", c, i)
			}
		}
	}
	params := mustParams(t, 0)
	other := rlwe.NewKeyGenerator(mustParams(t, 1)).GenSecretKeyNew()
	if _, err := genGaloisKeys(params, other, []uint64{params.GaloisElement(1)}); err == nil || !strings.Contains(err.Error(), "secret key") {
		t.Fatalf("secret key of another set: %v", err)
	}
}
