"""The zipar decoder: its declarations, the parallel image decoding of a tiny
Janus model (against the model's own generation and a slow reference written
from the decoding rule), and klast with it: apply, save, load, destroy."""

import math

import pytest
import torch
from tiny_models import JANUS_BOI, JANUS_BOS, JANUS_PAD, make_tiny_janus

import velta_zil.algorithms.zipar.zipar as zipar_module
from velta_zil.algorithms.zipar.utils import JanusZipARGenerator

GUIDANCE = 3.0


def test_declarations(algorithm):
    from velta.algorithms.base.tags import AlgorithmTag
    from velta.engine.save import SAVE_FUNCTIONS

    zipar = algorithm("zipar")
    assert type(zipar).__module__ == "velta_zil.algorithms.zipar.zipar"
    assert zipar.group_tags == [AlgorithmTag.DECODER]
    assert zipar.save_fn is SAVE_FUNCTIONS.reapply
    assert list(zipar.references) == ["GitHub", "Paper"]
    assert zipar.runs_on == ["cpu", "cuda"]
    assert not (zipar.tokenizer_required or zipar.processor_required or zipar.dataset_required)
    assert zipar.compatible_before == [] and zipar.compatible_after == []
    (window,) = zipar.get_hyperparameters()
    assert (window.name, window.lower, window.upper, window.default_value) == ("window_size", 1, 24, 8)
    assert set(window.meta) == {"desc"}
    assert zipar.import_algorithm_packages() == {}


@pytest.mark.parametrize("answer", [True, False])
def test_model_check_is_the_framework_predicate(algorithm, monkeypatch, answer):
    seen = []
    monkeypatch.setattr(zipar_module, "is_janus_llamagen_ar", lambda model: seen.append(model) or answer)
    model = object()
    assert algorithm("zipar").model_check_fn(model) is answer
    assert seen == [model]


def test_model_check_on_real_models(algorithm, janus, sd_pipe):
    assert algorithm("zipar").model_check_fn(janus) is True
    assert algorithm("zipar").model_check_fn(sd_pipe) is False


def test_apply_attaches_and_enables_the_generator(algorithm, make_view, monkeypatch, janus):
    enabled = []

    class Recording(JanusZipARGenerator):
        def enable(self):
            enabled.append(self)
            super().enable()

    monkeypatch.setattr(zipar_module, "JanusZipARGenerator", Recording)
    assert algorithm("zipar")._apply(janus, make_view("decoder", "zipar", window_size=3)) is janus
    assert isinstance(janus.zipar_helper, Recording)
    assert janus.zipar_helper.window_size == 3 and janus.zipar_helper.model is janus
    assert enabled == [janus.zipar_helper] and janus.zipar_helper.enabled


def test_failed_construction_leaves_no_helper(algorithm, make_view, monkeypatch):
    def refuse(model, window_size):
        raise RuntimeError("no parallel decoding for this model")

    monkeypatch.setattr(zipar_module, "JanusZipARGenerator", refuse)
    model = torch.nn.Linear(2, 2)
    with pytest.raises(RuntimeError, match="no parallel decoding"):
        algorithm("zipar")._apply(model, make_view("decoder", "zipar"))
    assert not hasattr(model, "zipar_helper")


# ---------------------------------------------------------------- decoding

# Two prompts ending with BOI, the second left-padded.
PROMPT_IDS = torch.tensor([[JANUS_BOS, 5, 6, 7, JANUS_BOI], [JANUS_PAD, JANUS_BOS, 9, 10, JANUS_BOI]])
PROMPT_MASK = torch.tensor([[1, 1, 1, 1, 1], [0, 1, 1, 1, 1]])


def image_kwargs(**extra):
    kwargs = dict(input_ids=PROMPT_IDS, attention_mask=PROMPT_MASK, generation_mode="image", guidance_scale=GUIDANCE)
    return kwargs | extra


def make_janus(grid):
    """The tiny Janus, its language model and image-generation modules redrawn
    with larger weights: at the default scale the tokens barely depend on
    positions and context, so a wrong position or mask would go unseen."""
    model = make_tiny_janus(grid)
    inner = model.model
    draw = torch.Generator().manual_seed(1)
    with torch.no_grad():
        for module in (inner.language_model, inner.generation_embeddings, inner.generation_aligner,
                       inner.generation_head):
            for weight in module.parameters():
                if weight.dim() > 1:
                    weight.copy_(torch.randn(weight.shape, generator=draw) * 0.3)
    return model


def grid_of(model):
    n = model.model.vision_model.config.num_image_tokens
    return math.isqrt(n), math.isqrt(n)


def expected_passes(rows, cols, window):
    return (rows - 1) * min(window, cols) + cols


class LanguageModelCalls:
    """Counts the language model's forward passes and keeps their inputs."""

    def __init__(self, model):
        self.inputs = []
        self.handle = model.model.language_model.register_forward_pre_hook(self.record, with_kwargs=True)

    def record(self, module, args, kwargs):
        self.inputs.append(kwargs)

    def __len__(self):
        return len(self.inputs)


def enabled(model, window):
    helper = JanusZipARGenerator(model, window_size=window)
    helper.enable()
    return helper


def own_generate(model, seed=None, **kwargs):
    """The model's own image generation, before any generator is enabled on it."""
    if seed is not None:
        torch.manual_seed(seed)
    return model.generate(**image_kwargs(**kwargs))


@torch.no_grad()
def reference_tokens(model, window, guidance=GUIDANCE):
    """Greedy parallel decoding recomputed without a cache at every pass, from
    the rule: token (r, c) is decoded in pass r * w + c (w = min(window, C));
    every token sits at its raster position after the prompt; a token sees the
    prompt's real tokens, every token of an earlier pass and itself. Token
    (r, c) is read at the slot of (r, c - 1); a row's first token at the slot of
    (r - 1, C - 1), which holds the row above's newest token while that one is
    not decoded yet."""
    rows, cols = grid_of(model)
    w = min(window, cols)
    batch, prompt_len = PROMPT_IDS.shape
    tokens = PROMPT_IDS.repeat(2, 1)
    unconditional = tokens[batch:]
    unconditional[(unconditional != JANUS_BOS) & (unconditional != JANUS_BOI)] = JANUS_PAD
    prompt_embeds = model.get_input_embeddings()(tokens)
    prompt_seen = PROMPT_MASK.repeat(2, 1).bool()
    decoded = {}  # raster index -> (token ids of the batch, pass)
    for t in range(expected_passes(rows, cols, window)):
        entries = [(ids, prompt_len + i, p) for i, (ids, p) in sorted(decoded.items())]
        index = {i: k for k, i in enumerate(sorted(decoded))}
        slots, targets = [], []
        for r in range(rows):
            c = t - r * w
            if not 0 <= c < cols:
                continue
            before = r * cols + c - 1
            if t == 0:
                slots.append(prompt_len - 1)
            elif before in decoded:
                slots.append(prompt_len + index[before])
            else:
                entries.append((decoded[(r - 1) * cols + w - 1][0], prompt_len + before, t - 1))
                slots.append(prompt_len + len(entries) - 1)
            targets.append(r * cols + c)
        m = len(entries)
        size = prompt_len + m
        seen = torch.zeros(2 * batch, size, size, dtype=torch.bool)
        seen[:, :prompt_len, :prompt_len] = torch.ones(prompt_len, prompt_len, dtype=torch.bool).tril()
        seen[:, :, :prompt_len] &= prompt_seen[:, None, :]
        seen[:, prompt_len:, :prompt_len] = prompt_seen[:, None, :]
        for a, (_, _, pass_a) in enumerate(entries):
            for b, (_, _, pass_b) in enumerate(entries):
                seen[:, prompt_len + a, prompt_len + b] = pass_b < pass_a or a == b
        embeds = prompt_embeds
        if m:
            ids = torch.stack([e[0] for e in entries], dim=1)
            embeds = torch.cat([embeds, model.prepare_embeddings_for_image_generation(torch.cat([ids, ids]))], dim=1)
        positions = torch.tensor(list(range(prompt_len)) + [e[1] for e in entries])[None]
        mask = torch.zeros(seen.shape).masked_fill(~seen, torch.finfo(torch.float32).min)[:, None]
        hidden = model.model.language_model(inputs_embeds=embeds, attention_mask=mask, position_ids=positions,
                                            use_cache=False).last_hidden_state
        logits = model.model.generation_head(hidden[:, slots])
        conditional, unconditional_logits = logits.chunk(2)
        guided = unconditional_logits + guidance * (conditional - unconditional_logits)
        for j, target in enumerate(targets):
            decoded[target] = (guided[:, j].argmax(-1), t)
    return torch.stack([decoded[i][0] for i in range(rows * cols)], dim=1)


@pytest.mark.parametrize(
    "grid, window",
    [(4, 1), (4, 2), (4, 3), (4, 4), (6, 1), (6, 2), (6, 4), (6, 24)],
)
def test_parallel_decoding_follows_the_rule(grid, window):
    model = make_janus(grid)
    enabled(model, window)
    calls = LanguageModelCalls(model)
    tokens = model.generate(**image_kwargs(do_sample=False))
    calls.handle.remove()
    assert len(calls) == expected_passes(grid, grid, window)
    # Each pass after the prompt's feeds only its new tokens, at explicit positions.
    fed = sum(call["inputs_embeds"].shape[1] for call in calls.inputs[1:])
    placeholders = grid - 1 if window < grid else 0
    assert fed == grid * grid - 1 + placeholders
    assert all(call["position_ids"] is not None and call["attention_mask"].dim() == 4 for call in calls.inputs)
    assert tokens.shape == (2, grid * grid)
    assert torch.equal(tokens, reference_tokens(model, window))


@pytest.mark.parametrize(
    "window, options",
    [
        (4, dict(do_sample=False)),
        (24, dict(do_sample=False)),
        (4, dict(do_sample=True, temperature=0.7, top_k=8, num_return_sequences=2)),
        (8, dict(do_sample=True, top_p=0.9)),
    ],
)
def test_window_of_the_full_row_is_the_models_own_decoding(window, options):
    model = make_janus(4)
    expected = own_generate(model, seed=7, **options)
    enabled(model, window)
    assert torch.equal(own_generate(model, seed=7, **options), expected)


def test_guidance_halves_are_paired_as_in_the_models_own_generation():
    model = make_janus(4)
    own = LanguageModelCalls(model)
    options = dict(num_return_sequences=2, do_sample=True)
    own_generate(model, **options)
    own.handle.remove()
    enabled(model, 2)
    ours = LanguageModelCalls(model)
    own_generate(model, **options)
    prompt_embeds = own.inputs[0]["inputs_embeds"]
    assert prompt_embeds.shape[0] == 2 * 2 * PROMPT_IDS.shape[0]
    assert torch.equal(ours.inputs[0]["inputs_embeds"], prompt_embeds)
    for call in ours.inputs[1:]:
        conditional, unconditional = call["inputs_embeds"].chunk(2)
        assert torch.equal(conditional, unconditional)


def test_sampling_is_reproducible_with_a_seed_or_a_generator():
    model = make_janus(6)
    enabled(model, 2)
    options = dict(do_sample=True, temperature=1.5)
    first = own_generate(model, seed=3, **options)
    assert torch.equal(own_generate(model, seed=3, **options), first)
    drawn = [model.generate(**image_kwargs(generator=torch.Generator().manual_seed(11), **options)) for _ in range(2)]
    assert torch.equal(drawn[0], drawn[1])
    assert not torch.equal(drawn[0], first)


def test_return_dict_gives_scores_and_logits_in_raster_order():
    model = make_janus(4)
    enabled(model, 2)
    tokens = own_generate(model, do_sample=False)
    out = own_generate(model, do_sample=False, return_dict_in_generate=True, output_scores=True, output_logits=True)
    assert torch.equal(out.sequences, tokens)
    assert len(out.scores) == len(out.logits) == 16
    vocab = model.config.vq_config.num_embeddings
    assert out.scores[0].shape == (2, vocab) and out.logits[0].shape == (4, vocab)
    assert torch.equal(torch.stack([s.argmax(-1) for s in out.scores], dim=1), tokens)
    conditional, unconditional = out.logits[5].chunk(2)
    assert torch.allclose(unconditional + GUIDANCE * (conditional - unconditional), out.scores[5])


def test_text_generation_and_a_second_enable_are_left_alone():
    model = make_janus(4)
    own_text = model.generate
    text = dict(input_ids=PROMPT_IDS[:1], max_new_tokens=3, do_sample=False)
    expected = model.generate(**text)
    helper = enabled(model, 2)
    wrapper = model.generate
    helper.enable()
    assert model.generate is wrapper and helper.model_generate == own_text
    # Another generator on the same model wraps the model's own generation, not the wrapper.
    enabled(model, 3)
    assert model.generate.zipar_model_generate == own_text
    calls = LanguageModelCalls(model)
    assert torch.equal(model.generate(**text), expected)
    assert torch.equal(model.generate(**text, generation_mode="text"), expected)
    assert len(calls) == 6  # two text generations of three tokens, through the model's own loop
    calls.inputs.clear()
    model.generate(**image_kwargs(do_sample=False))
    assert len(calls) == expected_passes(4, 4, 3)


def test_what_the_models_own_generation_fails_on():
    """Without a mask (the model's own raises) the prompts are taken unpadded;
    without guidance (the model's own fails on the doubled batch) the
    conditional half decides."""
    model = make_janus(4)
    enabled(model, 2)
    unpadded = PROMPT_IDS[:1]
    without_mask = model.generate(input_ids=unpadded, generation_mode="image", guidance_scale=GUIDANCE, do_sample=False)
    ones = torch.ones_like(unpadded)
    assert torch.equal(without_mask, own_generate(model, input_ids=unpadded, attention_mask=ones, do_sample=False))
    unguided = own_generate(model, guidance_scale=1.0, do_sample=False)
    assert torch.equal(unguided, reference_tokens(model, 2, guidance=1.0))


def test_attention_that_takes_the_mask_or_a_clear_error():
    model = make_janus(4)
    enabled(model, 2)
    tokens = own_generate(model, do_sample=False)
    config = model.model.language_model.config
    config._attn_implementation = "eager"
    assert torch.equal(own_generate(model, do_sample=False), tokens)
    config._attn_implementation = "flash_attention_2"
    with pytest.raises(ValueError, match="flash_attention_2 attention"):
        own_generate(model, do_sample=False)


class LlamaGenLike(torch.nn.Module):
    """Accepted by the model check (by its name), without Janus's image generation."""

    def generate(self, *args, **kwargs):
        return "own"


def test_a_model_without_janus_image_generation_is_refused():
    model = LlamaGenLike()
    helper = JanusZipARGenerator(model, window_size=4)
    with pytest.raises(TypeError, match="LlamaGenLike.*prepare_embeddings_for_image_generation.*model.generation_head"):
        helper.enable()
    assert not helper.enabled and "generate" not in vars(model)
    assert model.generate(generation_mode="image") == "own"


@pytest.mark.parametrize("window, error", [(0, ValueError), ("wide", TypeError)])
def test_window_must_be_a_positive_integer(window, error):
    model = make_janus(4)
    with pytest.raises(error, match="window_size"):
        JanusZipARGenerator(model, window_size=window).enable()
    assert "generate" not in vars(model)


def test_klast_save_load_and_destroy(zil, make_config, janus, tmp_path):
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    model = zil.klast(janus, make_config(("decoder", "zipar", {"window_size": 2})))
    helper = janus.zipar_helper
    assert helper.enabled and helper.window_size == 2
    calls = LanguageModelCalls(janus)
    tokens = model.generate(**image_kwargs(do_sample=False))
    assert len(calls) == expected_passes(4, 4, 2)

    model.save_pretrained(str(tmp_path))
    loaded = VeltaZilModel.from_pretrained(str(tmp_path))
    assert loaded.klast_config.reapply_after_load == {"decoder": "zipar"}
    again = loaded.zipar_helper
    assert again is not helper and again.enabled and again.window_size == 2
    assert type(again.model) is type(janus) and again.model is not janus
    calls = LanguageModelCalls(again.model)
    assert torch.equal(loaded.generate(**image_kwargs(do_sample=False)), tokens)
    assert len(calls) == expected_passes(4, 4, 2)

    loaded.destroy()
    with pytest.raises(ValueError, match="No more model available"):
        loaded.zipar_helper
