#!/usr/bin/python3
"""Generates the tiny models of the inference tests, their vocabulary and
manifest (in models/), and a page whose answers they know (fixtures/).

Run with Debian's python3 (python3-onnx, python3-numpy, python3-pil).

Detector: the page's first channel is averaged over a 20 x 20 grid of cells
(32 x 32 input pixels each); the first 300 cells (rows 0 to 14) are the 300
queries. With d = 1 - mean (darkness): text logit 12d - 6, panel logit
20 (d - 0.25)(0.75 - d). A black cell is text (score sigmoid(6) = 0.9975), a
half-black cell a panel (sigmoid(1.25) = 0.7773), a white cell nothing. Each
query's box is its own cell.

OCR: the encoder's states are the crop's mean value everywhere; the decoder's
next token follows from the previous one by one of two transition tables,
mixed by w = (1 - mean) / 2: a black crop reads "A ##B ' ' 1 ..." and a white
crop reads the half-width "ｶﾞﾝﾊﾞﾚ", which detokenisation and clean-up turn
into "ＡＢ１．．．" and "ガンバレ".
"""
import hashlib
import json
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
MODELS = os.path.join(HERE, "models")
FIXTURES = os.path.join(HERE, "fixtures")

VOCAB = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "A", "##B", " ", "\u2026", "ｶ", "ﾞ", "ﾝ", "ﾊ", "ﾚ", "1", "ﾞ"]
CLS, SEP = 2, 3
BLACK_CHAIN = [CLS, 5, 6, 7, 14, 8, SEP]
WHITE_CHAIN = [CLS, 9, 10, 11, 12, 15, 13, SEP]


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name + "_value"))


def save(graph, name):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="quibbet-tests")
    model.ir_version = 7
    onnx.checker.check_model(model)
    path = os.path.join(MODELS, name)
    onnx.save(model, path)
    return path


def detector():
    cells = np.zeros((1, 300, 4), np.float32)
    for q in range(300):
        row, col = divmod(q, 20)
        cells[0, q] = [(col + 0.5) / 20, (row + 0.5) / 20, 1 / 20, 1 / 20]
    nodes = [
        const("starts", np.array([0, 0, 0, 0], np.int64)),
        const("ends", np.array([1, 1, 640, 640], np.int64)),
        helper.make_node("Slice", ["pixel_values", "starts", "ends"], ["channel0"]),
        helper.make_node("AveragePool", ["channel0"], ["pooled"], kernel_shape=[32, 32], strides=[32, 32]),
        const("flat_shape", np.array([1, 400], np.int64)),
        helper.make_node("Reshape", ["pooled", "flat_shape"], ["flat"]),
        const("q_starts", np.array([0, 0], np.int64)),
        const("q_ends", np.array([1, 300], np.int64)),
        helper.make_node("Slice", ["flat", "q_starts", "q_ends"], ["means"]),
        const("one", np.array(1.0, np.float32)),
        helper.make_node("Sub", ["one", "means"], ["d"]),
        const("twelve", np.array(12.0, np.float32)),
        const("six", np.array(6.0, np.float32)),
        helper.make_node("Mul", ["d", "twelve"], ["d12"]),
        helper.make_node("Sub", ["d12", "six"], ["text_logit"]),
        const("quarter", np.array(0.25, np.float32)),
        const("three_quarters", np.array(0.75, np.float32)),
        const("twenty", np.array(20.0, np.float32)),
        helper.make_node("Sub", ["d", "quarter"], ["above"]),
        helper.make_node("Sub", ["three_quarters", "d"], ["below"]),
        helper.make_node("Mul", ["above", "below"], ["product"]),
        helper.make_node("Mul", ["product", "twenty"], ["panel_logit"]),
        const("axis2", np.array([2], np.int64)),
        helper.make_node("Unsqueeze", ["panel_logit", "axis2"], ["panel3"]),
        helper.make_node("Unsqueeze", ["text_logit", "axis2"], ["text3"]),
        helper.make_node("Concat", ["panel3", "text3"], ["logits"], axis=2),
        const("cells", cells),
        helper.make_node("Identity", ["cells"], ["pred_boxes"]),
    ]
    graph = helper.make_graph(
        nodes, "detector",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, 640, 640])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 300, 2]),
         helper.make_tensor_value_info("pred_boxes", TensorProto.FLOAT, [1, 300, 4])])
    return save(graph, "panel-text-rtdetr-v2.onnx")


def encoder():
    nodes = [
        helper.make_node("ReduceMean", ["pixel_values"], ["mean"], axes=[1, 2, 3], keepdims=1),
        const("mean_shape", np.array([1, 1, 1], np.int64)),
        helper.make_node("Reshape", ["mean", "mean_shape"], ["mean3"]),
        const("states_shape", np.array([1, 197, 768], np.int64)),
        helper.make_node("Expand", ["mean3", "states_shape"], ["encoder_hidden_states"]),
    ]
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, 224, 224])],
        [helper.make_tensor_value_info("encoder_hidden_states", TensorProto.FLOAT, [1, 197, 768])])
    return save(graph, "manga-ocr-encoder-v1.onnx")


def transitions(chain):
    table = np.zeros((len(VOCAB), len(VOCAB)), np.float32)
    for prev, nxt in zip(chain, chain[1:]):
        table[prev, nxt] = 10.0
    return table


def decoder():
    white = transitions(WHITE_CHAIN)
    black = transitions(BLACK_CHAIN)
    nodes = [
        const("depth", np.array(len(VOCAB), np.int64)),
        const("onehot_values", np.array([0.0, 1.0], np.float32)),
        helper.make_node("OneHot", ["input_ids", "depth", "onehot_values"], ["onehot"], axis=-1),
        const("white", white),
        const("black_minus_white", black - white),
        helper.make_node("MatMul", ["onehot", "white"], ["white_logits"]),
        helper.make_node("MatMul", ["onehot", "black_minus_white"], ["delta_logits"]),
        helper.make_node("ReduceMean", ["encoder_hidden_states"], ["mean"], axes=[1, 2], keepdims=1),
        const("one", np.array(1.0, np.float32)),
        const("half", np.array(0.5, np.float32)),
        helper.make_node("Sub", ["one", "mean"], ["one_minus"]),
        helper.make_node("Mul", ["one_minus", "half"], ["w"]),
        helper.make_node("Mul", ["delta_logits", "w"], ["weighted"]),
        helper.make_node("Add", ["white_logits", "weighted"], ["logits"]),
    ]
    graph = helper.make_graph(
        nodes, "decoder",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["beams", "length"]),
         helper.make_tensor_value_info("encoder_hidden_states", TensorProto.FLOAT, ["beams", 197, 768])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["beams", "length", len(VOCAB)])])
    return save(graph, "manga-ocr-decoder-v1.onnx")


def entry(path, **extra):
    data = open(path, "rb").read()
    return dict(sha256=hashlib.sha256(data).hexdigest(), bytes=len(data), **extra)


def page():
    """640 x 640 white page: black cells (2,3), (2,4), (10,15) and (17,1) (past
    the 300 queries), the left half of cell (5,8) black."""
    pixels = np.full((640, 640), 255, np.uint8)
    for row, col in [(2, 3), (2, 4), (10, 15), (17, 1)]:
        pixels[row * 32:(row + 1) * 32, col * 32:(col + 1) * 32] = 0
    pixels[5 * 32:6 * 32, 8 * 32:8 * 32 + 16] = 0
    Image.fromarray(pixels, "L").convert("RGB").save(os.path.join(FIXTURES, "page-640.png"))


def main():
    os.makedirs(MODELS, exist_ok=True)
    os.makedirs(FIXTURES, exist_ok=True)
    vocab_path = os.path.join(MODELS, "manga-ocr-vocab-v1.txt")
    with open(vocab_path, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(VOCAB) + "\n")
    manifest = {
        "panel-text-rtdetr-v2.onnx": entry(detector(), epoch=7),
        "manga-ocr-encoder-v1.onnx": entry(encoder()),
        "manga-ocr-decoder-v1.onnx": entry(
            decoder(),
            special_tokens=dict(pad=0, unk=1, start=CLS, eos=SEP),
            generation=dict(num_beams=2, no_repeat_ngram_size=3, length_penalty=1.0,
                            early_stopping=True, max_length=16)),
        "manga-ocr-vocab-v1.txt": entry(vocab_path),
    }
    with open(os.path.join(MODELS, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=2)
        f.write("\n")
    page()


if __name__ == "__main__":
    main()
