"""Tiny, seeded models for tests, benchmarks and examples.

Everything here is built from configs with random weights on the CPU; nothing is
downloaded. Tokenizers are loaded from files written into a temporary directory
(deleted once loaded). Import this module with ``tests/`` on ``sys.path``
(``tests/conftest.py`` puts it there for pytest).

Builders
--------
``make_tiny_flux_pipeline(seed=0, ...)`` -> ``diffusers.FluxPipeline``
    Transformer ``in_channels`` 64 (16 latent channels packed 2x2), 2 double- and
    2 single-stream blocks; VAE scale factor 8; ``FlowMatchEulerDiscreteScheduler``
    with Flux's dynamic shifting. Tiny CLIP + T5 encoders by default, or none
    (``text_encoders=False``), then generation goes through prompt embeddings.
    ``pipe(**flux_call_kwargs(pipe, steps=2, height=32, width=32)).images``
    is a ``(1, 3, 32, 32)`` tensor; height and width must be multiples of 16.

``make_tiny_sd_pipeline(seed=0, ...)`` -> ``diffusers.StableDiffusionPipeline``
    Tiny UNet, VAE scale factor 8, ``DDIMScheduler``, tiny CLIP (or none),
    no safety checker. ``pipe(**sd_call_kwargs(pipe, steps=2))`` makes a 64x64
    image; with classifier-free guidance the UNet still runs once per step
    (conditional and unconditional halves are batched).

``make_scripted_loop(seed=0, ...)`` -> ``ScriptedLoop``
    A minimal diffusers pipeline around ``CountingBackbone``: a real
    ``FlowMatchEulerDiscreteScheduler``, ``calls_per_step`` backbone calls per
    step, an early stop on demand. ``loop.transformer.calls`` counts real
    backbone runs; ``loop.history`` records what the loop saw at every step.

``make_tiny_janus(grid=4, seed=0)`` -> ``transformers.JanusForConditionalGeneration``
    One-layer Llama language model, a ``grid`` x ``grid`` grid of image tokens
    (the published models have 24 x 24), and a generation config that image
    generation needs (``JANUS_PAD``, ``JANUS_BOS``, ``JANUS_BOI``). Prompts are
    token ids ending with ``JANUS_BOI``; pass an ``attention_mask``, which the
    model's own image generation requires.
"""

from __future__ import annotations

import json
import string
import tempfile
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Sequence

import torch
from diffusers import DiffusionPipeline

__all__ = [
    "FLUX_PROMPT",
    "BackboneCall",
    "CountingBackbone",
    "LoopStopped",
    "ScriptedLoop",
    "StepRecord",
    "flux_call_kwargs",
    "make_clip_tokenizer",
    "make_scripted_loop",
    "make_t5_tokenizer",
    "make_tiny_flux_pipeline",
    "make_tiny_sd_pipeline",
    "sd_call_kwargs",
    "within_its_call",
    "within_pipeline_call",
]

FLUX_PROMPT = "a painting of a cat eating a burger"
SD_PROMPT = FLUX_PROMPT

# Width of every tiny text encoder; Flux's joint attention and pooled projection
# dims and the UNet's cross-attention dim are tied to it.
TEXT_DIM = 32


@contextmanager
def _seeded(seed: int):
    """Seed torch for a block without disturbing the caller's global RNG state."""
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        yield


def _generator(seed: int) -> torch.Generator:
    return torch.Generator(device="cpu").manual_seed(seed)


# ---------------------------------------------------------------------------
# Tokenizers, from files written here
# ---------------------------------------------------------------------------

_WORDS = ("a", "the", "of", "cat", "dog", "painting", "photo", "eating", "burger", "blurry", "red", "on")


def _byte_to_unicode() -> dict[int, str]:
    # Byte-level BPE alphabet: printable bytes map to themselves, the rest to
    # code points from 256 up, so every byte has a visible symbol.
    keep = [*range(ord("!"), ord("~") + 1), *range(ord("¡"), ord("¬") + 1), *range(ord("®"), ord("ÿ") + 1)]
    table = {b: chr(b) for b in keep}
    extra = 0
    for b in range(256):
        if b not in table:
            table[b] = chr(256 + extra)
            extra += 1
    return table


def _write_clip_tokenizer_files(folder: Path, max_length: int) -> None:
    symbols = list(_byte_to_unicode().values())
    vocab: dict[str, int] = {}
    for s in symbols:
        vocab[s] = len(vocab)
    for s in symbols:
        vocab[s + "</w>"] = len(vocab)
    # Merges spell out a few whole words so prompts are not all single bytes.
    merges: list[str] = []
    for word in _WORDS:
        if len(word) < 2:
            continue
        current = word[0]
        for i, ch in enumerate(word[1:], start=1):
            piece = ch + ("</w>" if i == len(word) - 1 else "")
            merge = f"{current} {piece}"
            current = current + piece
            if merge not in merges:
                merges.append(merge)
                vocab.setdefault(current, len(vocab))
    vocab["<|startoftext|>"] = len(vocab)
    vocab["<|endoftext|>"] = len(vocab)
    (folder / "vocab.json").write_text(json.dumps(vocab), encoding="utf-8")
    (folder / "merges.txt").write_text("#version: 0.2\n" + "\n".join(merges) + "\n", encoding="utf-8")
    (folder / "tokenizer_config.json").write_text(
        json.dumps({"tokenizer_class": "CLIPTokenizer", "model_max_length": max_length}), encoding="utf-8"
    )


def make_clip_tokenizer(max_length: int = 77):
    """A byte-level BPE ``CLIPTokenizer`` (about 540 tokens), padded to ``max_length``."""
    from transformers import CLIPTokenizer

    with tempfile.TemporaryDirectory(prefix="tiny_clip_tok_") as tmp:
        _write_clip_tokenizer_files(Path(tmp), max_length)
        return CLIPTokenizer.from_pretrained(tmp, local_files_only=True)


def make_t5_tokenizer(max_length: int = 512):
    """A Unigram ``T5Tokenizer`` over letters, digits, punctuation and a few words."""
    from transformers import T5Tokenizer

    pieces = [("<pad>", 0.0), ("</s>", 0.0), ("<unk>", 0.0), ("\u2581", -2.0)]
    for ch in string.ascii_letters + string.digits + string.punctuation:
        pieces.append(("\u2581" + ch, -3.0))
        pieces.append((ch, -4.0))
    pieces.extend(("\u2581" + w, -1.0) for w in _WORDS if len(w) > 1)
    with tempfile.TemporaryDirectory(prefix="tiny_t5_tok_") as tmp:
        # The constructor builds the Unigram model; saving gives the files a
        # checkpoint carries (tokenizer.json, tokenizer_config.json).
        T5Tokenizer(vocab=pieces, extra_ids=0, model_max_length=max_length).save_pretrained(tmp)
        return T5Tokenizer.from_pretrained(tmp, local_files_only=True)


def _clip_text_encoder(tokenizer, *, with_projection: bool = False):
    from transformers import CLIPTextConfig, CLIPTextModel, CLIPTextModelWithProjection

    config = CLIPTextConfig(
        vocab_size=len(tokenizer),
        hidden_size=TEXT_DIM,
        intermediate_size=37,
        projection_dim=TEXT_DIM,
        num_hidden_layers=2,
        num_attention_heads=4,
        max_position_embeddings=tokenizer.model_max_length,
        hidden_act="gelu",
        layer_norm_eps=1e-5,
        bos_token_id=tokenizer.bos_token_id,
        eos_token_id=tokenizer.eos_token_id,
        pad_token_id=tokenizer.pad_token_id,
    )
    cls = CLIPTextModelWithProjection if with_projection else CLIPTextModel
    return cls(config).eval()


def _t5_encoder(tokenizer):
    from transformers import T5Config, T5EncoderModel

    config = T5Config(
        vocab_size=len(tokenizer),
        d_model=TEXT_DIM,
        d_kv=8,
        d_ff=37,
        num_layers=2,
        num_heads=4,
        relative_attention_num_buckets=8,
        dropout_rate=0.0,
        pad_token_id=tokenizer.pad_token_id,
        eos_token_id=tokenizer.eos_token_id,
        decoder_start_token_id=tokenizer.pad_token_id,
    )
    return T5EncoderModel(config).eval()


def _tiny_vae(latent_channels: int, *, scaling_factor: float, shift_factor: float | None):
    from diffusers import AutoencoderKL

    # Four blocks: three downsamplings, so 8 pixels per latent cell as in the real models.
    return AutoencoderKL(
        in_channels=3,
        out_channels=3,
        down_block_types=("DownEncoderBlock2D",) * 4,
        up_block_types=("UpDecoderBlock2D",) * 4,
        block_out_channels=(8, 8, 8, 8),
        layers_per_block=1,
        latent_channels=latent_channels,
        norm_num_groups=4,
        sample_size=32,
        scaling_factor=scaling_factor,
        shift_factor=shift_factor,
        use_quant_conv=shift_factor is None,
        use_post_quant_conv=shift_factor is None,
    ).eval()


# ---------------------------------------------------------------------------
# Flux
# ---------------------------------------------------------------------------


def make_tiny_flux_pipeline(
    seed: int = 0,
    *,
    text_encoders: bool = True,
    guidance_embeds: bool = True,
    num_layers: int = 2,
    num_single_layers: int = 2,
):
    """A real ``FluxPipeline`` small enough for CPU tests.

    - transformer: ``in_channels`` 64, ``num_layers`` double-stream and
      ``num_single_layers`` single-stream blocks, 2 heads of 16, RoPE axes
      (4, 6, 6); ``guidance_embeds`` as FLUX.1-dev (True) or schnell (False);
    - VAE: 16 latent channels, scale factor 8, Flux's shift and scaling factors;
    - scheduler: ``FlowMatchEulerDiscreteScheduler`` with FLUX.1-dev's config
      (shift 3.0, dynamic shifting);
    - ``text_encoders=True``: tiny CLIP (77 tokens) and T5 (up to 512) encoders
      with their tokenizers; ``False``: all four are None and calls must pass
      ``prompt_embeds`` and ``pooled_prompt_embeds`` (``flux_call_kwargs`` does).
    """
    from diffusers import FlowMatchEulerDiscreteScheduler, FluxPipeline, FluxTransformer2DModel

    with _seeded(seed):
        transformer = FluxTransformer2DModel(
            patch_size=1,
            in_channels=64,
            num_layers=num_layers,
            num_single_layers=num_single_layers,
            attention_head_dim=16,
            num_attention_heads=2,
            joint_attention_dim=TEXT_DIM,
            pooled_projection_dim=TEXT_DIM,
            guidance_embeds=guidance_embeds,
            axes_dims_rope=(4, 6, 6),
        ).eval()
        vae = _tiny_vae(16, scaling_factor=0.3611, shift_factor=0.1159)
        if text_encoders:
            tokenizer = make_clip_tokenizer(77)
            tokenizer_2 = make_t5_tokenizer(512)
            text_encoder = _clip_text_encoder(tokenizer)
            text_encoder_2 = _t5_encoder(tokenizer_2)
        else:
            tokenizer = tokenizer_2 = text_encoder = text_encoder_2 = None
    scheduler = FlowMatchEulerDiscreteScheduler(
        shift=3.0,
        use_dynamic_shifting=True,
        base_shift=0.5,
        max_shift=1.15,
        base_image_seq_len=256,
        max_image_seq_len=4096,
    )
    pipe = FluxPipeline(
        scheduler=scheduler,
        vae=vae,
        text_encoder=text_encoder,
        tokenizer=tokenizer,
        text_encoder_2=text_encoder_2,
        tokenizer_2=tokenizer_2,
        transformer=transformer,
        image_encoder=None,
        feature_extractor=None,
    )
    pipe.set_progress_bar_config(disable=True)
    return pipe


def flux_call_kwargs(
    pipe,
    steps: int = 2,
    height: int = 32,
    width: int = 32,
    *,
    seed: int = 0,
    prompt: str = FLUX_PROMPT,
    true_cfg: bool = False,
    output_type: str = "pt",
    **extra,
) -> dict:
    """Keyword arguments for a tiny generation with ``pipe``.

    Uses ``prompt`` when the pipeline has text encoders, else seeded
    ``prompt_embeds`` (8 tokens) and ``pooled_prompt_embeds``. ``true_cfg``
    adds a negative prompt and ``true_cfg_scale`` 2.0, so the transformer runs
    twice per step (conditional, then unconditional). ``extra`` is merged last
    (e.g. ``max_sequence_length``, ``callback_on_step_end``).
    """
    kwargs: dict = {
        "height": height,
        "width": width,
        "num_inference_steps": steps,
        "guidance_scale": 3.5,
        "generator": _generator(seed),
        "output_type": output_type,
    }
    if pipe.text_encoder_2 is not None:
        kwargs["prompt"] = prompt
        if true_cfg:
            kwargs["negative_prompt"] = "blurry"
    else:
        cfg = pipe.transformer.config
        g = _generator(seed + 1)
        kwargs["prompt_embeds"] = torch.randn(1, 8, cfg.joint_attention_dim, generator=g)
        kwargs["pooled_prompt_embeds"] = torch.randn(1, cfg.pooled_projection_dim, generator=g)
        if true_cfg:
            kwargs["negative_prompt_embeds"] = torch.randn(1, 8, cfg.joint_attention_dim, generator=g)
            kwargs["negative_pooled_prompt_embeds"] = torch.randn(1, cfg.pooled_projection_dim, generator=g)
    if true_cfg:
        kwargs["true_cfg_scale"] = 2.0
    kwargs.update(extra)
    return kwargs


# ---------------------------------------------------------------------------
# Stable Diffusion
# ---------------------------------------------------------------------------


def make_tiny_sd_pipeline(seed: int = 0, *, text_encoder: bool = True):
    """A real ``StableDiffusionPipeline`` small enough for CPU tests.

    Tiny two-level ``UNet2DConditionModel`` (sample size 8, so the default image
    is 64x64), 4-channel VAE with scale factor 8, ``DDIMScheduler`` with SD's
    config, tiny CLIP text encoder and tokenizer (or none with
    ``text_encoder=False``: calls then pass ``prompt_embeds`` and
    ``negative_prompt_embeds``), no safety checker.
    """
    from diffusers import DDIMScheduler, StableDiffusionPipeline, UNet2DConditionModel

    with _seeded(seed):
        unet = UNet2DConditionModel(
            sample_size=8,
            in_channels=4,
            out_channels=4,
            down_block_types=("DownBlock2D", "CrossAttnDownBlock2D"),
            up_block_types=("CrossAttnUpBlock2D", "UpBlock2D"),
            block_out_channels=(8, 16),
            layers_per_block=1,
            norm_num_groups=4,
            cross_attention_dim=TEXT_DIM,
            attention_head_dim=4,
        ).eval()
        vae = _tiny_vae(4, scaling_factor=0.18215, shift_factor=None)
        if text_encoder:
            tokenizer = make_clip_tokenizer(77)
            encoder = _clip_text_encoder(tokenizer)
        else:
            tokenizer = encoder = None
    scheduler = DDIMScheduler(
        beta_start=0.00085,
        beta_end=0.012,
        beta_schedule="scaled_linear",
        clip_sample=False,
        set_alpha_to_one=False,
        steps_offset=1,
    )
    pipe = StableDiffusionPipeline(
        vae=vae,
        text_encoder=encoder,
        tokenizer=tokenizer,
        unet=unet,
        scheduler=scheduler,
        safety_checker=None,
        feature_extractor=None,
        image_encoder=None,
        requires_safety_checker=False,
    )
    pipe.set_progress_bar_config(disable=True)
    return pipe


def sd_call_kwargs(
    pipe,
    steps: int = 2,
    height: int = 64,
    width: int = 64,
    *,
    seed: int = 0,
    prompt: str = SD_PROMPT,
    guidance_scale: float = 7.5,
    output_type: str = "pt",
    **extra,
) -> dict:
    """Keyword arguments for a tiny generation with ``pipe`` (multiples of 8 pixels).

    Uses ``prompt`` when the pipeline has a text encoder, else seeded
    ``prompt_embeds`` and ``negative_prompt_embeds`` (77 tokens).
    """
    kwargs: dict = {
        "height": height,
        "width": width,
        "num_inference_steps": steps,
        "guidance_scale": guidance_scale,
        "generator": _generator(seed),
        "output_type": output_type,
    }
    if pipe.text_encoder is not None:
        kwargs["prompt"] = prompt
    else:
        g = _generator(seed + 1)
        dim = pipe.unet.config.cross_attention_dim
        kwargs["prompt_embeds"] = torch.randn(1, 77, dim, generator=g)
        kwargs["negative_prompt_embeds"] = torch.randn(1, 77, dim, generator=g)
    kwargs.update(extra)
    return kwargs


# ---------------------------------------------------------------------------
# Scripted denoising loop
# ---------------------------------------------------------------------------


@dataclass
class BackboneCall:
    """One real run of ``CountingBackbone.forward`` (tensors are clones)."""

    hidden_states: torch.Tensor
    timestep: torch.Tensor
    encoder_hidden_states: torch.Tensor | None


@dataclass
class StepRecord:
    """What ``ScriptedLoop`` saw at one step: the outputs its backbone calls
    returned (computed or served by whatever replaced ``forward``), and the
    combined prediction it handed to ``scheduler.step``."""

    index: int
    timestep: torch.Tensor  # the scheduler's timestep, unscaled
    latent: torch.Tensor  # the latent every backbone call of this step received
    outputs: list[torch.Tensor] = field(default_factory=list)
    noise_pred: torch.Tensor | None = None


class LoopStopped(RuntimeError):
    """Raised by ``ScriptedLoop`` for ``stop_after`` with ``stop_with="raise"``:
    a run that dies mid-way, as a pipeline that raised."""

    def __init__(self, step: int, latents: torch.Tensor):
        super().__init__(f"scripted loop stopped before step {step}")
        self.step = step
        self.latents = latents


class CountingBackbone(torch.nn.Module):
    """A denoiser stand-in: ``tanh(h @ W + sin(t * b) + c)``.

    ``h`` is ``hidden_states`` (batch, tokens, channels), ``t`` the timestep
    (0-d or per batch entry; the sine keeps raw 0..1000 timesteps from saturating
    the output), ``c`` the optional ``encoder_hidden_states``
    (broadcast over tokens). Deterministic in its inputs; ``reference`` gives the
    same value without counting. Every real ``forward`` adds one to ``calls``
    and, with ``record``, appends a ``BackboneCall`` to ``log``.
    """

    def __init__(self, channels: int = 4, seed: int = 0, record: bool = True):
        super().__init__()
        g = _generator(seed)
        weight = torch.randn(channels, channels, generator=g) / channels**0.5
        self.weight = torch.nn.Parameter(weight, requires_grad=False)
        self.time_bias = torch.nn.Parameter(torch.randn(channels, generator=g), requires_grad=False)
        self.record = record
        self.calls = 0
        self.log: list[BackboneCall] = []

    # diffusers' pipeline.device and dtype read these from every component module
    @property
    def device(self) -> torch.device:
        return self.weight.device

    @property
    def dtype(self) -> torch.dtype:
        return self.weight.dtype

    def reference(self, hidden_states, timestep, encoder_hidden_states=None) -> torch.Tensor:
        t = torch.as_tensor(timestep, dtype=hidden_states.dtype, device=hidden_states.device)
        t = t.reshape(-1, *([1] * (hidden_states.dim() - 1)))
        out = hidden_states @ self.weight + torch.sin(t * self.time_bias)
        if encoder_hidden_states is not None:
            out = out + encoder_hidden_states
        return torch.tanh(out)

    def forward(self, hidden_states, timestep, encoder_hidden_states=None, **kwargs) -> torch.Tensor:
        self.calls += 1
        if self.record:
            self.log.append(
                BackboneCall(
                    hidden_states.detach().clone(),
                    torch.as_tensor(timestep).detach().clone(),
                    None if encoder_hidden_states is None else encoder_hidden_states.detach().clone(),
                )
            )
        return self.reference(hidden_states, timestep, encoder_hidden_states)

    def reset_counts(self) -> None:
        self.calls = 0
        self.log.clear()


class ScriptedLoop(DiffusionPipeline):
    """The usual diffusers denoising loop over ``CountingBackbone``.

    A real ``DiffusionPipeline`` subclass with the modules ``transformer`` and
    ``scheduler``, so pipeline checks and backbone lookup treat it like any
    diffusers pipeline. Per step it calls ``self.transformer(hidden_states=...,
    timestep=..., encoder_hidden_states=...)`` as a module (an instance
    ``forward`` installed on the backbone takes the call), combines the outputs
    and calls ``self.scheduler.step(noise_pred, t, latents, return_dict=False)``.
    """

    def __init__(self, transformer, scheduler):
        super().__init__()
        self.register_modules(transformer=transformer, scheduler=scheduler)
        self.latent_shape: tuple[int, ...] = (1, 8, 4)
        # True: timestep per batch entry divided by 1000, as Flux passes it;
        # False: the scheduler's 0-d timestep as it is, as Stable Diffusion does.
        self.flux_like_timestep = True
        self._num_timesteps = None
        self.history: list[StepRecord] = []

    @property
    def num_timesteps(self):
        return self._num_timesteps

    def conditioning(self, position: int) -> torch.Tensor:
        """``encoder_hidden_states`` of call position ``position`` within a step,
        distinct per position so conditional and unconditional calls differ."""
        channels = self.latent_shape[-1]
        return torch.full((1, 1, channels), 0.25 * position, dtype=self.transformer.dtype)

    @property
    def calls_made(self) -> int:
        """Backbone calls the loop made in its last run, served or computed."""
        return sum(len(r.outputs) for r in self.history)

    @torch.no_grad()
    def __call__(
        self,
        num_inference_steps: int = 4,
        calls_per_step: int | Sequence[int] = 1,
        *,
        guidance_scale: float = 2.0,
        seed: int = 0,
        latents: torch.Tensor | None = None,
        stop_after: int | None = None,
        stop_with: str = "raise",
    ) -> torch.Tensor:
        """Run ``num_inference_steps`` steps and return the final latents.

        ``calls_per_step``: an int, or one int per step (a step may make fewer
        calls than the first). With more than one call, call 0 is the
        conditional prediction and the mean of the others the unconditional one:
        ``uncond + guidance_scale * (cond - uncond)``.
        ``stop_after=k``: end before step ``k`` (after ``k`` full steps), raising
        ``LoopStopped`` (``stop_with="raise"``) or returning the latents so far
        (``stop_with="return"``).
        """
        if stop_with not in ("raise", "return"):
            raise ValueError(f"stop_with must be 'raise' or 'return', got {stop_with!r}")
        if isinstance(calls_per_step, int):
            per_step = [calls_per_step] * num_inference_steps
        else:
            per_step = list(calls_per_step)
            if len(per_step) != num_inference_steps:
                raise ValueError("calls_per_step needs one entry per step")

        self.scheduler.set_timesteps(num_inference_steps, device=self.transformer.device)
        timesteps = self.scheduler.timesteps
        self._num_timesteps = len(timesteps)
        self.scheduler.set_begin_index(0)
        if latents is None:
            latents = torch.randn(self.latent_shape, generator=_generator(seed), dtype=self.transformer.dtype)
        else:
            latents = latents.clone()
        self.history = []

        # Like every diffusers pipeline, the loop runs inside the progress bar.
        with self.progress_bar(total=num_inference_steps) as progress_bar:
            for i, t in enumerate(timesteps):
                if stop_after is not None and i >= stop_after:
                    if stop_with == "raise":
                        raise LoopStopped(i, latents)
                    break
                if self.flux_like_timestep:
                    timestep = t.expand(latents.shape[0]).to(latents.dtype) / 1000
                else:
                    timestep = t
                record = StepRecord(index=i, timestep=t, latent=latents)
                for position in range(per_step[i]):
                    out = self.transformer(
                        hidden_states=latents,
                        timestep=timestep,
                        encoder_hidden_states=self.conditioning(position),
                    )
                    record.outputs.append(out)
                if len(record.outputs) == 1:
                    noise_pred = record.outputs[0]
                else:
                    cond = record.outputs[0]
                    uncond = torch.stack(record.outputs[1:]).mean(0)
                    noise_pred = uncond + guidance_scale * (cond - uncond)
                record.noise_pred = noise_pred
                self.history.append(record)
                latents = self.scheduler.step(noise_pred, t, latents, return_dict=False)[0]
                progress_bar.update()
        return latents


def make_scripted_loop(
    seed: int = 0,
    *,
    latent_shape: tuple[int, ...] = (1, 8, 4),
    flux_like_timestep: bool = True,
    record: bool = True,
) -> ScriptedLoop:
    """A ``ScriptedLoop`` with a fresh ``CountingBackbone`` (channels =
    ``latent_shape[-1]``) and a default ``FlowMatchEulerDiscreteScheduler``
    (no dynamic shifting, so any step count works without extra arguments)."""
    from diffusers import FlowMatchEulerDiscreteScheduler

    loop = ScriptedLoop(
        transformer=CountingBackbone(latent_shape[-1], seed=seed, record=record),
        scheduler=FlowMatchEulerDiscreteScheduler(),
    )
    loop.latent_shape = tuple(latent_shape)
    loop.flux_like_timestep = flux_like_timestep
    loop.set_progress_bar_config(disable=True)
    return loop


# ---------------------------------------------------------------------------
# Janus (autoregressive image generation)
# ---------------------------------------------------------------------------

JANUS_PAD, JANUS_BOS, JANUS_BOI = 0, 1, 3


def make_tiny_janus(grid: int = 4, seed: int = 0):
    from transformers import GenerationConfig, JanusConfig, JanusForConditionalGeneration

    config = JanusConfig(
        text_config=dict(model_type="llama", hidden_size=32, intermediate_size=37, num_hidden_layers=1,
                         num_attention_heads=4, num_key_value_heads=4, vocab_size=64),
        vision_config=dict(hidden_size=32, num_hidden_layers=1, num_attention_heads=4, image_size=32, patch_size=8,
                           projection_dim=32, depth=1, num_image_tokens=grid * grid, mlp_ratio=1.0),
        vq_config=dict(embed_dim=8, num_embeddings=32, latent_channels=32, base_channels=32, channel_multiplier=[1, 1],
                       num_res_blocks=1, num_patches=grid, projection_dim=32, image_token_embed_dim=32,
                       num_hidden_layers=1),
        image_token_id=63,
    )
    with _seeded(seed):
        model = JanusForConditionalGeneration(config).eval()
    # A generation config of its own: one derived from the model config is
    # derived again on loading, which drops the image-generation keys.
    model.generation_config = GenerationConfig(bos_token_id=JANUS_BOS, eos_token_id=2, pad_token_id=JANUS_PAD,
                                               generation_kwargs={"boi_token_id": JANUS_BOI})
    return model


# ---------------------------------------------------------------- klasted pipelines

HELPERS = ("skip_hook", "flux_skip_hook", "resampling_helper", "prompt_trim_helper", "upscale_helper",
           "denoise_helper")


def assert_plain_pipeline(pipe):
    """Nothing of the algorithms' helpers is left: no helper, and the pipeline's, backbone's and scheduler's own
    methods, so a call through the pipeline's class and one through its `__call__` attribute are the same call
    (but for a call wrapper that destroy leaves, hyper's, which the caller checks by its images). The progress bar
    is the class's, with no entry of its own left on the pipeline nor on the pipelines its call runs."""
    assert [name for name in HELPERS if hasattr(pipe, name)] == []
    assert "progress_bar" not in vars(pipe)
    # Nor on the pipelines its call runs (a combined pipeline's prior and decoder).
    for sub in vars(pipe).values():
        if isinstance(sub, DiffusionPipeline):
            assert "progress_bar" not in vars(sub), sub
    backbone = pipe.transformer if hasattr(pipe, "transformer") else pipe.unet
    if not hasattr(vars(pipe).get("__call__"), "_hyper_held"):
        assert pipe.__call__ == type(pipe).__call__.__get__(pipe)
    for owner, method in ((backbone, "forward"), (pipe.scheduler, "step")):
        assert getattr(owner, method) == getattr(type(owner), method).__get__(owner), (owner, method)


def within_its_call(pipe, body):
    """``body()`` run from within a call of the pipeline's class, as the pipeline's own ``__call__`` runs its loop:
    a progress bar it opens is the call's, which helpers act on; one opened outside any call is the user's own."""
    cls = type(pipe)

    class Calling(cls):
        def __call__(self):
            return body()

    Calling.__name__ = Calling.__qualname__ = cls.__name__
    pipe.__class__ = Calling
    try:
        return type(pipe).__call__(pipe)
    finally:
        pipe.__class__ = cls


@contextmanager
def within_pipeline_call(pipe):
    """Holds the pipeline's claim on this thread as a running call of it does (its ``_call_owner`` record): hooks
    on its backbone, blocks and scheduler act only on calls made within one, and hand any other call on."""
    import threading
    import types

    pipe._call_owner = types.SimpleNamespace(thread=threading.get_ident(), depth=1)
    try:
        yield
    finally:
        del pipe._call_owner
