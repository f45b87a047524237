#!/usr/bin/env bash
# Fails on an include that runs the wrong way between the library's layers:
#  - hebase/utils/ (the foundation) includes only itself and the foundation files
#    that live beside the HE core (file and buffer sources) and in math/ (numeric and
#    random helpers);
#  - the HE core (hebase/ and hebase/impl/) includes no backend;
#  - no backend includes another backend;
#  - the core and the backends include math/ only for those foundation files and for
#    the upward calls the layering allows, listed below by name.
set -uo pipefail
cd "$(dirname "$0")/../src"

BACKENDS="mockup seal lattigo openfhe"
# Device.h and DeviceType.h are plain type definitions, depending on nothing, that the
# printing helpers format.
FOUNDATION="norvanta/hebase/utils/
norvanta/hebase/Device.h
norvanta/hebase/DeviceType.h
norvanta/hebase/Buffer.h
norvanta/hebase/Storage.h
norvanta/hebase/FileStorage.h
norvanta/math/MathUtils.h
norvanta/math/PseudoRandomGenerator.h
norvanta/math/RandUtils.h
norvanta/math/Blake2xbStream.h"

# Upward includes the layering allows: "file header", one a line.
ALLOWED_UP="
# The context creates its backend's evaluators, and tiles bootstrap automatically.
norvanta/hebase/HeContext.cpp norvanta/math/bootstrap/BootstrapEvaluator.h
norvanta/hebase/CTile.cpp norvanta/math/bootstrap/BootstrapEvaluator.h
# The encoder encodes the message tiles of tile tensors.
norvanta/hebase/Encoder.cpp norvanta/math/MTile.h
# The recording context belongs to the circuit engine, above the tile tensors that it
# labels and imitates.
norvanta/hebase/mockup/CircuitContext.cpp norvanta/math/CTileTensor.h
norvanta/hebase/mockup/CircuitContext.cpp norvanta/math/DoubleTensor.h
norvanta/hebase/mockup/CircuitContext.cpp norvanta/math/TTEncoder.h
norvanta/hebase/mockup/CircuitContext.cpp norvanta/math/TensorIterator.h
# The multi-party protocols take and return tile tensors and encrypted data sets.
norvanta/hebase/DecryptProtocol.cpp norvanta/math/DoubleTensor.h
norvanta/hebase/impl/AbstractDecryptProtocol.cpp norvanta/math/CTileTensor.h
norvanta/hebase/impl/AbstractDecryptProtocol.cpp norvanta/math/DoubleTensor.h
norvanta/hebase/impl/AbstractDecryptProtocol.cpp norvanta/math/EncryptedData.h
norvanta/hebase/impl/AbstractDecryptProtocol.cpp norvanta/math/PTileTensor.h
norvanta/hebase/impl/AbstractDecryptProtocol.cpp norvanta/math/TTEncoder.h
norvanta/hebase/impl/AbstractProtocolMessage.cpp norvanta/math/CTileTensor.h
norvanta/hebase/impl/AbstractProtocolMessage.cpp norvanta/math/EncryptedData.h
# The SEAL context creates its bootstrap evaluator and asks its plan for the cost.
norvanta/hebase/seal/SealCkksContext.cpp norvanta/math/bootstrap/SealBootstrapUtils.h
"

# What any backend may include from math/ besides its own math/bootstrap/<backend>/:
# the base of the bootstrap evaluators it creates.
BACKEND_UP="norvanta/math/bootstrap/impl/AbstractBootstrapEvaluator.h"

fail=0
report() {
  echo "check-includes: $1 includes $2: $3" >&2
  fail=1
}
is_foundation() {
  local h=$1 f
  while IFS= read -r f; do
    case "$h" in "$f"*) return 0 ;; esac
  done <<<"$FOUNDATION"
  return 1
}
is_allowed_up() {
  grep -qxF "$1 $2" <<<"$ALLOWED_UP"
}
backend_of() {
  local b
  for b in $BACKENDS; do
    case "$1" in norvanta/hebase/$b/*) echo "$b"; return ;; esac
  done
}

while IFS= read -r file; do
  while IFS= read -r header; do
    own=$(backend_of "$file")
    target=$(backend_of "$header")
    case "$file" in
      norvanta/hebase/utils/*)
        case "$header" in norvanta/hebase/* | norvanta/math/*)
          is_foundation "$header" || report "$file" "$header" "the foundation includes only foundation files" ;;
        esac ;;
      norvanta/hebase/*)
        if [ -z "$own" ]; then
          [ -n "$target" ] && report "$file" "$header" "the HE core includes no backend"
        elif [ -n "$target" ] && [ "$target" != "$own" ]; then
          report "$file" "$header" "a backend includes no other backend"
        fi
        case "$header" in norvanta/math/*)
          # A backend creates its own bootstrap evaluators.
          if [ -n "$own" ]; then
            case "$header" in norvanta/math/bootstrap/$own/*) continue ;; esac
            grep -qxF "$header" <<<"$BACKEND_UP" && continue
          fi
          is_foundation "$header" || is_allowed_up "$file" "$header" \
            || report "$file" "$header" "the HE layer reaches up into math/ only where the layering allows" ;;
        esac ;;
    esac
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\(norvanta\/[^"]*\)".*/\1/p' "$file")
done < <(find norvanta/hebase -name '*.h' -o -name '*.cpp' | sort)

# The models (ai/) sit above the HE layer, the math layer and the circuit engine, none
# of which includes them.
while IFS= read -r file; do
  while IFS= read -r header; do
    report "$file" "$header" "only the models include the models"
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\(norvanta\/ai\/[^"]*\)".*/\1/p' "$file")
done < <(find norvanta/hebase norvanta/math norvanta/circuit -name '*.h' -o -name '*.cpp' | sort)

if [ "$fail" -ne 0 ]; then
  echo "check-includes: failed" >&2
  exit 1
fi
echo "check-includes: the include directions hold"
