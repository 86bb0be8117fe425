"""The ONNX graph of a wav2vec2-base CTC model, built so that its memory stays small on long chunks.

Exported as one plain graph, the network's largest activations grow with the audio heard at once:
the first convolution's output (512 channels at 3200 frames a second, 164 MB for 25 s, two or three
copies alive) and the attention scores of all 12 heads (75 MB a copy at 25 s, growing with the
square of the length). This graph computes the same function with neither:

1. `moments/`: the first layer's group norm needs each channel's mean and variance over the whole
   item. The first convolution has no bias and a kernel of twice its stride, so these follow from
   the waveform's frame moments (the mean and second-moment matrix of its 10-sample frames, in
   double precision); the norm becomes a per-channel scale and shift.
2. A Loop over windows of `window_frames` output frames runs the convolutional feature encoder on
   one window of the waveform at a time (windows overlap by the encoder's receptive field less its
   hop, so every output frame sees exactly the samples it sees in one pass). The waveform is
   zero-padded to whole windows; frames past the item's own are dropped after the loop.
3. `head/`: feature projection, transformer and CTC head, with each layer's attention computed one
   head at a time, then the log-softmax.

Input `features` float32 [batch, samples], output `log_probs` float32 [batch, frames_out, vocab],
as the plain export. The parts are exported by torch from the `transformers` network and joined
here with the onnx helper; no code from the model repository runs.
"""
import os
import sys

import onnx
import torch
from onnx import TensorProto, helper

OPSET = 17


class FrameMoments(torch.nn.Module):
    """Waveform [B, n] -> the first layer's group norm as scale and shift, each [B, C, 1]."""

    def __init__(self, conv, norm):
        super().__init__()
        if conv.kernel_size[0] != 2 * conv.stride[0] or conv.bias is not None or conv.in_channels != 1:
            sys.exit("the first convolution is not of the wav2vec2-base form (kernel twice the stride, no bias)")
        self.stride = conv.stride[0]
        self.register_buffer("weight", conv.weight.detach()[:, 0, :].double().t().contiguous())  # [k, C]
        self.register_buffer("gamma", norm.weight.detach().double())
        self.register_buffer("beta", norm.bias.detach().double())
        self.eps = norm.eps

    def forward(self, waveform):
        batch, samples = waveform.shape[0], waveform.shape[1]
        frames = torch.div(samples - 2 * self.stride, self.stride, rounding_mode="floor") + 1
        blocks = waveform[:, : (frames + 1) * self.stride].reshape(batch, -1, self.stride).double()
        windows = torch.cat([blocks[:, :-1], blocks[:, 1:]], dim=2)  # [B, frames, k]
        # The transposed frames come from transposed blocks rather than a transpose of the frames:
        # ONNX Runtime would fold that transpose into a fused product that has no double kernel.
        columns = blocks.transpose(1, 2)
        windows_t = torch.cat([columns[:, :, :-1], columns[:, :, 1:]], dim=1)  # [B, k, frames]
        mean_in = windows.mean(dim=1)  # [B, k]
        second = torch.matmul(windows_t, windows) / frames.double()  # [B, k, k]
        mean = torch.matmul(mean_in, self.weight)  # [B, C]
        square = (torch.matmul(second, self.weight) * self.weight).sum(dim=1)  # [B, C]
        var = (square - mean * mean).clamp(min=0.0)
        scale = self.gamma / torch.sqrt(var + self.eps)
        shift = self.beta - mean * scale
        return scale.float().unsqueeze(2), shift.float().unsqueeze(2)


class WindowEncoder(torch.nn.Module):
    """One window of the waveform [B, L] -> its feature frames [B, F, C]."""

    def __init__(self, encoder):
        super().__init__()
        self.layers = encoder.conv_layers

    def forward(self, window, scale, shift):
        first = self.layers[0]
        hidden = first.activation(first.conv(window[:, None]) * scale + shift)
        for layer in self.layers[1:]:
            hidden = layer(hidden)
        return hidden.transpose(1, 2)


def per_head_attention(module, query, key, value, attention_mask, scaling=None, dropout=0.0, **kwargs):
    """Scaled dot-product attention one head at a time, so the graph holds one head's
    time-by-time scores at once. Query, key and value [B, H, T, D] are split into heads by one op
    each, so a head costs its two products and its softmax."""
    if attention_mask is not None:
        raise ValueError("the export takes no attention mask")
    if scaling is None:
        scaling = query.size(-1) ** -0.5
    heads = [torch.matmul(torch.softmax(torch.matmul(q, k.transpose(2, 3)) * scaling, dim=-1), v)
             for q, k, v in zip(query.split(1, dim=1), key.split(1, dim=1), value.split(1, dim=1))]
    return torch.cat(heads, dim=1).transpose(1, 2), None


class ContextHead(torch.nn.Module):
    """Feature frames [B, T, C] -> log-probabilities [B, T, vocab]."""

    def __init__(self, ctc):
        super().__init__()
        self.ctc = ctc

    def forward(self, frames):
        hidden, _ = self.ctc.wav2vec2.feature_projection(frames)
        hidden = self.ctc.wav2vec2.encoder(hidden).last_hidden_state
        return torch.log_softmax(self.ctc.lm_head(hidden), dim=-1)


def conv_geometry(config):
    """The feature encoder's receptive field (samples one output frame needs) and hop."""
    window, hop = 1, 1
    for kernel, stride in zip(config.conv_kernel, config.conv_stride):
        window += (kernel - 1) * hop
        hop *= stride
    return window, hop


def export_part(module, args, names_in, names_out, axes, path):
    with torch.no_grad():
        torch.onnx.export(module, args, path, input_names=names_in, output_names=names_out,
                          dynamic_axes=axes, opset_version=OPSET, dynamo=False)
    return onnx.load(path)


def prefixed(model, prefix, keep):
    """A part's nodes and initializers with every name but the joined inputs and outputs prefixed."""
    graph = model.graph
    rename = {init.name: prefix + init.name for init in graph.initializer}
    for node in graph.node:
        rename.update({out: prefix + out for out in node.output if out and out not in keep})
        node.name = prefix + node.name
    for init in graph.initializer:
        init.name = rename[init.name]
    for node in graph.node:
        node.input[:] = [rename.get(name, name) for name in node.input]
        node.output[:] = [rename.get(name, name) for name in node.output]
    return list(graph.node), list(graph.initializer)


def int64(name, value):
    """A constant: a scalar for an int, a 1-D tensor for a list."""
    dims, values = ([], [value]) if isinstance(value, int) else ([len(value)], value)
    return helper.make_node("Constant", [], [name], value=helper.make_tensor(name, TensorProto.INT64, dims, values))


def window_plan_nodes(receptive, hop, window_frames):
    """plan/T (output frames), plan/N (windows) and plan/waveform (cut or zero-padded to N windows)."""
    node = helper.make_node
    return [
        int64("plan/axis1", [1]), int64("plan/zero1", [0]), int64("plan/zeros3", [0, 0, 0]),
        int64("plan/receptive", receptive), int64("plan/hop", hop), int64("plan/one", 1),
        int64("plan/F", window_frames), int64("plan/F1", window_frames - 1),
        int64("plan/win_hop", hop * window_frames), int64("plan/win_len", hop * window_frames + receptive - hop),
        int64("plan/win_extra", receptive - hop),
        node("Shape", ["features"], ["plan/shape"]),
        node("Gather", ["plan/shape", "plan/axis1"], ["plan/samples1"], axis=0),
        node("Squeeze", ["plan/samples1", "plan/zero1"], ["plan/samples"]),
        # T = (n - receptive) / hop + 1 and N = ceil(T / F); n >= receptive (the runtime's minimum).
        node("Sub", ["plan/samples", "plan/receptive"], ["plan/t0"]),
        node("Div", ["plan/t0", "plan/hop"], ["plan/t1"]),
        node("Add", ["plan/t1", "plan/one"], ["plan/T"]),
        node("Add", ["plan/T", "plan/F1"], ["plan/n0"]),
        node("Div", ["plan/n0", "plan/F"], ["plan/N"]),
        # The windows span N * F * hop + (receptive - hop) samples: cut the waveform or pad it.
        node("Mul", ["plan/N", "plan/win_hop"], ["plan/p0"]),
        node("Add", ["plan/p0", "plan/win_extra"], ["plan/padded"]),
        node("Min", ["plan/samples", "plan/padded"], ["plan/kept"]),
        node("Unsqueeze", ["plan/kept", "plan/zero1"], ["plan/kept1"]),
        node("Slice", ["features", "plan/zero1", "plan/kept1", "plan/axis1"], ["plan/cut"]),
        node("Sub", ["plan/padded", "plan/kept"], ["plan/pad_n"]),
        node("Unsqueeze", ["plan/pad_n", "plan/zero1"], ["plan/pad_n1"]),
        node("Concat", ["plan/zeros3", "plan/pad_n1"], ["plan/pads"], axis=0),
        node("Pad", ["plan/cut", "plan/pads"], ["plan/waveform"], mode="constant"),
        node("Constant", [], ["plan/true"], value=helper.make_tensor("plan/true", TensorProto.BOOL, [], [True])),
    ]


def window_loop_nodes(window_nodes, channels):
    """The Loop over windows (body: slice window i, run the encoder part) and the join of its
    frames into `frames` [B, T, C]."""
    node = helper.make_node
    body = helper.make_graph(
        [node("Mul", ["i", "plan/win_hop"], ["body/start0"]),
         node("Add", ["body/start0", "plan/win_len"], ["body/end0"]),
         node("Unsqueeze", ["body/start0", "plan/zero1"], ["body/start"]),
         node("Unsqueeze", ["body/end0", "plan/zero1"], ["body/end"]),
         node("Slice", ["plan/waveform", "body/start", "body/end", "plan/axis1"], ["window"])]
        + window_nodes + [node("Identity", ["cond"], ["cond_out"])],
        "feature_window",
        [helper.make_tensor_value_info("i", TensorProto.INT64, []),
         helper.make_tensor_value_info("cond", TensorProto.BOOL, [])],
        [helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []),
         helper.make_tensor_value_info("window_frames", TensorProto.FLOAT, None)])
    return [
        node("Loop", ["plan/N", "plan/true"], ["loop/frames"], body=body),  # [N, B, F, C]
        node("Transpose", ["loop/frames"], ["loop/by_item"], perm=[1, 0, 2, 3]),
        int64("loop/shape", [0, -1, channels]),
        node("Reshape", ["loop/by_item", "loop/shape"], ["loop/joined"]),
        node("Unsqueeze", ["plan/T", "plan/zero1"], ["plan/T1"]),
        node("Slice", ["loop/joined", "plan/zero1", "plan/T1", "plan/axis1"], ["frames"]),
    ]


def export_windowed(model, path, work, window_frames):
    """Writes the graph to `path` (the parts are exported into `work` first)."""
    config = model.config
    receptive, hop = conv_geometry(config)
    channels = config.conv_dim[-1]
    encoder = model.wav2vec2.feature_extractor
    moments = FrameMoments(encoder.conv_layers[0].conv, encoder.conv_layers[0].layer_norm).eval()
    wave = torch.randn(1, 16000 * 3)
    scale, shift = moments(wave)
    batch = {0: "batch"}
    parts = [
        ("moments/", moments, (wave,), ["features"], ["norm_scale", "norm_shift"],
         {"features": {0: "batch", 1: "samples"}}),
        ("window/", WindowEncoder(encoder).eval(), (wave[:, : hop * window_frames + receptive - hop], scale, shift),
         ["window", "norm_scale", "norm_shift"], ["window_frames"],
         {"window": batch, "norm_scale": batch, "norm_shift": batch, "window_frames": batch}),
        ("head/", ContextHead(model).eval(), (torch.randn(1, 150, channels),), ["frames"], ["log_probs"],
         {"frames": {0: "batch", 1: "frames"}, "log_probs": {0: "batch", 1: "frames_out"}}),
    ]
    from transformers import AttentionInterface
    AttentionInterface.register("sonotrim_per_head", per_head_attention)
    own_attention = model.config._attn_implementation
    model.config._attn_implementation = "sonotrim_per_head"
    nodes, inits, ir_version = {}, [], None
    try:
        for prefix, module, args, names_in, names_out, axes in parts:
            part_path = os.path.join(work, prefix.strip("/") + ".onnx")
            part = export_part(module, args, names_in, names_out, axes, part_path)
            ir_version = part.ir_version
            nodes[prefix], part_inits = prefixed(part, prefix, set(names_in + names_out))
            inits += part_inits
    finally:
        model.config._attn_implementation = own_attention
    graph = helper.make_graph(
        nodes["moments/"] + window_plan_nodes(receptive, hop, window_frames)
        + window_loop_nodes(nodes["window/"], channels) + nodes["head/"],
        "wav2vec2_ctc_windowed",
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["batch", "samples"])],
        [helper.make_tensor_value_info("log_probs", TensorProto.FLOAT, ["batch", "frames_out", config.vocab_size])],
        initializer=inits)
    joined = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="sonotrim-convert")
    joined.ir_version = ir_version  # the parts' IR version, which the pinned ONNX Runtime reads
    onnx.checker.check_model(joined)
    onnx.save(joined, path)
