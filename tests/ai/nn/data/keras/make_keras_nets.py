"""Makes the Keras files of two small networks on the 8x8 digits, as Keras 3 and Keras 2
write them (run in the peers venv made by tests/fixtures/make_peers_venvs.sh, which holds
Keras 3 with the TensorFlow backend and tf-keras; the tests read only the committed
files). Run it from this folder.

The networks:
  dense  Sequential: 64 inputs, Dense 16 with ReLU, Dense 10.
  cnn    Functional: 8x8x1 images, Conv2D 4 filters 3x3, BatchNormalization,
         AveragePooling2D 2x2, Flatten, Dense 16 with ReLU, Dense 10.
The ReLU, which the importer replaces by a polynomial, comes after the normalisation,
which would magnify the polynomial's error.
Both are trained briefly by Keras 3; Keras 2 gets the same weights. For each network
<net>, with <k> k3 (Keras 3) or k2 (Keras 2):
  <net>_<k>.json           model.to_json()
  <net>_k3.weights.h5      Keras 3's save_weights: layers/<name>/vars/<i>
  <net>_k3_legacy.h5       Keras 3's model.save("x.h5"):
                           model_weights/<layer>/<model>/<layer>/<weight>
  <net>_k2.h5              Keras 2's save_weights("x.h5"): <layer>/<layer>/<weight>:0
  <net>_k2_model.h5        Keras 2's model.save("x.h5"): model_weights/<layer>/<layer>/<weight>:0
  <net>_x.csv              32 test images, one a row (pixels / 16): every ReLU input of
                           theirs lies in [-8, 8], the range of the importer's ReLU
                           approximation
  <net>_expected.csv       Keras 3's outputs for them, one row each, then the largest
                           ReLU input of the row (Keras 2's outputs equal them to 1e-5)
"""
import json
import os

os.environ.setdefault("KERAS_BACKEND", "tensorflow")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import keras  # noqa: E402  (Keras 3)
import numpy as np  # noqa: E402
import tf_keras  # noqa: E402  (Keras 2)
from sklearn.datasets import load_digits  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402

assert keras.__version__.startswith("3."), keras.__version__
assert tf_keras.__version__.startswith("2."), tf_keras.__version__

BATCH = 32
RELU_BOUND = 8.0

X, y = load_digits(return_X_y=True)
X = (X / 16).astype(np.float32)
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0)


def dense_net(k):
    return k.Sequential([
        k.Input((64,)),
        k.layers.Dense(16, activation="relu", name="dense1"),
        k.layers.Dense(10, name="dense2"),
    ], name="digits_dense")


def cnn_net(k):
    x = k.Input((8, 8, 1), name="image")
    h = k.layers.Conv2D(4, 3, name="conv1")(x)
    h = k.layers.BatchNormalization(name="norm1")(h)
    h = k.layers.AveragePooling2D(2, name="pool1")(h)
    h = k.layers.Flatten(name="flat")(h)
    h = k.layers.Dense(16, activation="relu", name="dense1")(h)
    return k.Model(x, k.layers.Dense(10, name="dense2")(h), name="digits_cnn")


def relu_inputs(model, images):
    """The largest magnitude of the ReLU inputs of each image: the inputs of layer dense1
    times its kernel, plus its bias."""
    layer = model.get_layer("dense1")
    features = keras.Model(model.inputs, layer.input).predict(images, verbose=0)
    kernel, bias = layer.get_weights()
    return np.abs(features @ kernel + bias).max(axis=1)


def write_csv(path, rows):
    with open(path, "w") as f:
        for row in rows:
            f.write(",".join(repr(float(v)) for v in row) + "\n")


def make(net, build, shape):
    keras.utils.set_random_seed(0)
    m3 = build(keras)
    m3.compile(optimizer=keras.optimizers.Adam(0.01),
               loss=keras.losses.SparseCategoricalCrossentropy(from_logits=True))
    m3.fit(X_train.reshape((-1,) + shape), y_train, epochs=10, batch_size=64, verbose=0)
    images = X_test.reshape((-1,) + shape)
    largest = relu_inputs(m3, images)
    batch = np.flatnonzero(largest <= RELU_BOUND)[:BATCH]
    assert len(batch) == BATCH, len(batch)

    m2 = build(tf_keras)
    m2.set_weights(m3.get_weights())
    out3 = m3.predict(images[batch], verbose=0)
    out2 = m2.predict(images[batch], verbose=0)
    assert np.abs(out3 - out2).max() < 1e-5
    accuracy = (np.argmax(m3.predict(images, verbose=0), axis=1) == y_test).mean()
    print(f"{net}: accuracy {accuracy:.3f}, largest ReLU input of the batch "
          f"{largest[batch].max():.2f}")

    for k, model in (("k3", m3), ("k2", m2)):
        with open(f"{net}_{k}.json", "w") as f:
            json.dump(json.loads(model.to_json()), f, indent=1)
    m3.save_weights(f"{net}_k3.weights.h5")
    m3.save(f"{net}_k3_legacy.h5")
    m2.save_weights(f"{net}_k2.h5")
    m2.save(f"{net}_k2_model.h5")
    write_csv(f"{net}_x.csv", images[batch].reshape(BATCH, -1))
    write_csv(f"{net}_expected.csv", np.column_stack([out3, largest[batch]]))


make("dense", dense_net, (64,))
make("cnn", cnn_net, (8, 8, 1))
