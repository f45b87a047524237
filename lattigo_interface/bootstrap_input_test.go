package main

import (
	"math"
	"testing"

	"github.com/tuneinsight/lattigo/v6/circuits/ckks/bootstrapping"
	"github.com/tuneinsight/lattigo/v6/core/rlwe"
	"github.com/tuneinsight/lattigo/v6/schemes/ckks"
	"github.com/tuneinsight/lattigo/v6/utils"
)

// The circuit drops, in place, the primes its input does not need; lattigo_bootstrap
// hands it a copy of the primes below only, not of the whole ciphertext. On a small
// insecure set (2^10 slots), from the top of the chain and from its foot: the input
// stays as it was, and the result is the very one of a bootstrap of a whole copy.
func TestABootstrapCopiesOnlyThePrimesTheCircuitKeeps(t *testing.T) {
	residual, err := ckks.NewParametersFromLiteral(ckks.ParametersLiteral{
		LogN: 10, LogQ: []int{60, 40}, LogP: []int{61}, LogDefaultScale: 40})
	if err != nil {
		t.Fatal(err)
	}
	// The message ratio of the 2^16 sets, corrected for the smaller ring as lattigo's
	// own tests do.
	btp, err := bootstrapping.NewParametersFromLiteral(residual, bootstrapping.ParametersLiteral{
		LogN:            utils.Pointy(10),
		LogMessageRatio: utils.Pointy(bootstrapping.DefaultLogMessageRatio + 6)})
	if err != nil {
		t.Fatal(err)
	}
	keys, sk, err := btp.GenEvaluationKeys(rlwe.NewKeyGenerator(residual).GenSecretKeyNew())
	if err != nil {
		t.Fatal(err)
	}
	ev, err := bootstrapping.NewEvaluator(btp, keys)
	if err != nil {
		t.Fatal(err)
	}
	full := btp.BootstrappingParameters
	b := &Bootstrapper{params: full, eval: ev}
	ecd := ckks.NewEncoder(full)
	values := make([]float64, full.MaxSlots())
	for i := range values {
		values[i] = 0.5 * math.Sin(0.01*float64(i))
	}
	for _, level := range []int{full.MaxLevel(), residual.MaxLevel(), 0} {
		pt := ckks.NewPlaintext(full, level)
		if err := ecd.Encode(values, pt); err != nil {
			t.Fatal(err)
		}
		ct, err := rlwe.NewEncryptor(full, sk).EncryptNew(pt)
		if err != nil {
			t.Fatal(err)
		}
		before := ct.CopyNew()

		in, err := circuitInput(b, ct)
		if err != nil {
			t.Fatal(err)
		}
		copied := in.Level()
		if level > residual.MaxLevel() && copied >= level {
			t.Errorf("level %d: the circuit's copy is at level %d, the whole ciphertext", level, copied)
		}
		got, err := b.eval.Bootstrap(in)
		if err != nil {
			t.Fatal(err)
		}
		if !ct.Equal(before) {
			t.Errorf("level %d: the input changed", level)
		}
		want, err := b.eval.Bootstrap(ct.CopyNew())
		if err != nil {
			t.Fatal(err)
		}
		if !got.Equal(want) {
			t.Errorf("level %d: the result differs from a bootstrap of a whole copy", level)
		}
		decoded := make([]float64, len(values))
		if err := ecd.Decode(rlwe.NewDecryptor(full, sk).DecryptNew(got), decoded); err != nil {
			t.Fatal(err)
		}
		worst := 0.0
		for i := range values {
			worst = math.Max(worst, math.Abs(decoded[i]-values[i]))
		}
		t.Logf("level %d: circuit's copy at level %d, worst error %.2g", level, copied, worst)
		if worst > 1e-3 {
			t.Errorf("level %d: worst error %g", level, worst)
		}
	}
}
