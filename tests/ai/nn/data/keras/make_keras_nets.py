"""Makes the Keras files of small networks, as Keras 3 and Keras 2 write them (run in the
peers venv made by tests/fixtures/make_peers_venvs.sh, which holds Keras 3 with the
TensorFlow backend and tf-keras; the tests read only the committed files). Run it from
this folder: `python make_keras_nets.py [net ...]` makes the networks named, all without
names.

Two networks on the 8x8 digits:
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

Networks of every layer kind and setting that the importer reads, with seeded random
weights (variances in [0.5, 1.5]) and 32 random inputs in [-1, 1], in the same files
(their <net>_expected.csv without the ReLU column):
  kinds_cnn    Functional, 8x8x2 images: Conv2D "same" without bias, BatchNormalization
               without beta (center=False), DepthwiseConv2D strides 2 "same",
               BatchNormalization without gamma (scale=False), Conv2D of 4 groups with an
               activation function of the user's (square, registered with Keras),
               AveragePooling2D strides 1, AveragePooling2D "same" on an input it tiles
               (no padding), SquareActivation (a layer of the user's), Flatten, Dense
               without bias.
  kinds_dense  Functional, 6 features: two Dense branches, Add, Concatenate with the
               input, BatchNormalization with neither beta nor gamma, PolyActivation (a
               layer of the user's), an Activation layer of the user's square, Dense, an
               Activation layer of relu. The ReLU, which the importer replaces by a
               polynomial, is the last layer, so that the outputs differ from Keras's by
               the polynomial's own error; its inputs are kept within [-6, 6] by
               scaling the weights of the Dense layer before it.
A Sequential network without an Input layer, built by fit() (which writes the batch
size of the first batch, 16, into the input shape), in Keras 3 and in Keras 2, each
trained on the 8x8 digits by its own Keras:
  fit_sequential  Conv2D 4 filters 3x3, Activation("linear"), Conv2D of 6 filters in 2
                  groups, Flatten, Dense 10, Activation("softmax").
  fit_sequential_k3.json, fit_sequential_k3.weights.h5, fit_sequential_k2.json,
  fit_sequential_k2.h5 as above; fit_sequential_x.csv 32 test images;
  fit_sequential_<k>_expected.csv each Keras's own predictions (probabilities).

And the architectures (<net>_k3.json, <net>_k2.json) of networks the importer refuses
by name:
  refused_dilated           Conv2D with dilation_rate 2
  refused_depth_multiplier  DepthwiseConv2D with depth_multiplier 2
  refused_shared            a Dense layer called twice
  refused_pool_padded       AveragePooling2D "same" that pads (Keras averages a border
                            window over its cells inside the image)
  refused_activation        an Activation layer of tanh
  refused_conv1d            Conv1D over sequences of 8 steps of 2 channels (a class not read)
  refused_max_pooling       MaxPooling2D (a class not read)
"""
import sys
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


def fit_sequential(k):
    return k.Sequential([
        k.layers.Conv2D(4, 3, name="conv"),
        k.layers.Activation("linear", name="identity"),
        k.layers.Conv2D(6, 2, groups=2, name="grouped"),
        k.layers.Flatten(name="flat"),
        k.layers.Dense(10, name="logits"),
        k.layers.Activation("softmax", name="probabilities"),
    ], name="fit_sequential")


def make_fit_sequential():
    images = X_test[:BATCH].reshape(-1, 8, 8, 1)
    for name, k in (("k3", keras), ("k2", tf_keras)):
        k.utils.set_random_seed(0)
        model = fit_sequential(k)
        model.compile(optimizer=k.optimizers.Adam(0.01), loss="sparse_categorical_crossentropy")
        # Batches all of 16 rows: a shorter last one would make fit() write None.
        rows = len(X_train) // 16 * 16
        model.fit(X_train[:rows].reshape(-1, 8, 8, 1), y_train[:rows], epochs=5, batch_size=16,
                  verbose=0)
        first = json.loads(model.to_json())["config"]["layers"][0]["config"]
        assert first.get("batch_shape", first.get("batch_input_shape"))[0] == 16, first
        with open(f"fit_sequential_{name}.json", "w") as f:
            json.dump(json.loads(model.to_json()), f, indent=1)
        model.save_weights("fit_sequential_k3.weights.h5" if k is keras else "fit_sequential_k2.h5")
        out = model.predict(images, verbose=0)
        accuracy = (np.argmax(model.predict(X_test.reshape(-1, 8, 8, 1), verbose=0), axis=1)
                    == y_test).mean()
        print(f"fit_sequential {name}: accuracy {accuracy:.3f}")
        write_csv(f"fit_sequential_{name}_expected.csv", out)
    write_csv("fit_sequential_x.csv", images.reshape(BATCH, -1))


def registered(k):
    """The user's own layers and function, registered with Keras k."""
    register = k.saving.register_keras_serializable if k is keras else k.utils.register_keras_serializable

    class SquareActivation(k.layers.Layer):
        def call(self, x):
            return x * x

    class PolyActivation(k.layers.Layer):
        def __init__(self, coefs=(0.0,), **kwargs):
            super().__init__(**kwargs)
            self.coefs = list(coefs)

        def call(self, x):
            r = 0.0 * x
            for c in self.coefs:  # the highest power first
                r = r * x + c
            return r

        def get_config(self):
            return {**super().get_config(), "coefs": self.coefs}

    def square(x):
        return x * x

    return (register(package="Custom")(SquareActivation), register(package="Custom")(PolyActivation),
            register(package="Custom")(square))


def kinds_cnn(k):
    square_layer, _, square = registered(k)
    x = k.Input((8, 8, 2), name="image")
    h = k.layers.Conv2D(4, 3, padding="same", use_bias=False, name="conv_same")(x)
    h = k.layers.BatchNormalization(center=False, name="norm_no_beta")(h)
    h = k.layers.DepthwiseConv2D(3, strides=2, padding="same", name="depthwise")(h)
    h = k.layers.BatchNormalization(scale=False, name="norm_no_gamma")(h)
    h = k.layers.Conv2D(4, 2, groups=4, activation=square, name="grouped")(h)
    h = k.layers.AveragePooling2D(2, strides=1, name="pool")(h)
    h = k.layers.AveragePooling2D(2, padding="same", name="pool_same_tiled")(h)
    h = square_layer(name="square")(h)
    h = k.layers.Flatten(name="flat")(h)
    return k.Model(x, k.layers.Dense(3, use_bias=False, name="out")(h), name="kinds_cnn")


def kinds_dense(k):
    _, poly_layer, square = registered(k)
    x = k.Input((6,), name="features")
    a = k.layers.Dense(4, name="a")(x)
    b = k.layers.Dense(4, name="b")(x)
    h = k.layers.Concatenate(name="cat")([k.layers.Add(name="add")([a, b]), x])
    h = k.layers.BatchNormalization(center=False, scale=False, name="norm_bare")(h)
    h = poly_layer(coefs=[0.1, 0.5, 0.2], name="poly")(h)
    h = k.layers.Activation(square, name="square")(h)
    h = k.layers.Dense(3, name="out")(h)
    return k.Model(x, k.layers.Activation("relu", name="relu")(h), name="kinds_dense")


def refused_dilated(k):
    x = k.Input((8, 8, 1), name="image")
    h = k.layers.Flatten(name="flat")(k.layers.Conv2D(2, 3, dilation_rate=2, name="dilated")(x))
    return k.Model(x, k.layers.Dense(2, name="out")(h))


def refused_depth_multiplier(k):
    x = k.Input((8, 8, 2), name="image")
    h = k.layers.Flatten(name="flat")(k.layers.DepthwiseConv2D(3, depth_multiplier=2, name="depthwise")(x))
    return k.Model(x, k.layers.Dense(2, name="out")(h))


def refused_shared(k):
    x = k.Input((4,), name="features")
    twice = k.layers.Dense(4, name="twice")
    return k.Model(x, k.layers.Dense(2, name="out")(twice(twice(x))))


def refused_pool_padded(k):
    x = k.Input((5, 5, 1), name="image")
    h = k.layers.AveragePooling2D(3, strides=1, padding="same", name="pool")(x)
    return k.Model(x, k.layers.Dense(2, name="out")(k.layers.Flatten(name="flat")(h)))


def refused_activation(k):
    return k.Sequential([k.Input((4,)), k.layers.Dense(3, name="d1"), k.layers.Activation("tanh", name="act"),
                         k.layers.Dense(2, name="d2")])


def refused_conv1d(k):
    return k.Sequential([k.Input((8, 2)), k.layers.Conv1D(2, 3, name="conv"),
                         k.layers.Flatten(name="flat"), k.layers.Dense(2, name="out")])


def refused_max_pooling(k):
    x = k.Input((4, 4, 1), name="image")
    h = k.layers.MaxPooling2D(2, name="pool")(x)
    return k.Model(x, k.layers.Dense(2, name="out")(k.layers.Flatten(name="flat")(h)))


def make_kinds(net, build):
    m3 = build(keras)
    rng = np.random.default_rng(0)
    weights = [rng.uniform(0.5, 1.5, w.shape) if w.ndim == 1 else rng.normal(0, 0.5, w.shape)
               for w in m3.get_weights()]
    m3.set_weights([w.astype(np.float32) for w in weights])
    x = rng.uniform(-1, 1, (BATCH,) + tuple(m3.inputs[0].shape[1:])).astype(np.float32)
    if m3.layers[-1].name == "relu":
        before = m3.get_layer("out")
        largest = np.abs(keras.Model(m3.inputs, before.output).predict(x, verbose=0)).max()
        before.set_weights([w * min(1, 6 / largest) for w in before.get_weights()])
    m2 = build(tf_keras)
    m2.set_weights(m3.get_weights())
    out3 = m3.predict(x, verbose=0)
    out2 = m2.predict(x, verbose=0)
    assert np.abs(out3 - out2).max() <= 1e-5 * max(1, np.abs(out3).max()), np.abs(out3 - out2).max()
    print(f"{net}: outputs up to {np.abs(out3).max():.3g}, Keras 2 within {np.abs(out3 - out2).max():.2g}")
    for k, model in (("k3", m3), ("k2", m2)):
        with open(f"{net}_{k}.json", "w") as f:
            json.dump(json.loads(model.to_json()), f, indent=1)
    m3.save_weights(f"{net}_k3.weights.h5")
    m3.save(f"{net}_k3_legacy.h5")
    m2.save_weights(f"{net}_k2.h5")
    m2.save(f"{net}_k2_model.h5")
    write_csv(f"{net}_x.csv", x.reshape(BATCH, -1))
    write_csv(f"{net}_expected.csv", out3)


def make_refused(net, build):
    for k in (keras, tf_keras):
        model = build(k)
        with open(f"{net}_{'k3' if k is keras else 'k2'}.json", "w") as f:
            json.dump(json.loads(model.to_json()), f, indent=1)


NETS = {
    "dense": lambda: make("dense", dense_net, (64,)),
    "cnn": lambda: make("cnn", cnn_net, (8, 8, 1)),
    **{f.__name__: (lambda f=f: make_kinds(f.__name__, f)) for f in (kinds_cnn, kinds_dense)},
    "fit_sequential": make_fit_sequential,
    **{f.__name__: (lambda f=f: make_refused(f.__name__, f))
       for f in (refused_dilated, refused_depth_multiplier, refused_shared, refused_pool_padded,
                 refused_activation, refused_conv1d, refused_max_pooling)},
}
for name in sys.argv[1:] or NETS:
    NETS[name]()
