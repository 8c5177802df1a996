"""Tiny causal language models (Llama, GPT-2, OPT) and a word-level tokenizer written to files here."""

import json
import tempfile
from pathlib import Path

import torch

WORDS = ("the", "a", "cat", "dog", "sat", "on", "mat", "ran", "to", "red", "blue", "house", "tree", "big")
SENTENCES = (
    "the cat sat on the mat",
    "a dog ran to the house",
    "the big red cat ran",
    "a blue tree sat on a mat",
    "the dog sat on the big mat",
    "a cat ran to a tree",
)

# Texts of 48 words, past the word tokenizer's 32 tokens and a short model's positions.
LONG_TEXTS = tuple(" ".join(WORDS[(i + j) % len(WORDS)] for j in range(48)) for i in range(2))


def make_word_tokenizer():
    """A ``PreTrainedTokenizerFast`` over ``WORDS`` (word level, whitespace split), from a tokenizer.json."""
    from transformers import PreTrainedTokenizerFast

    vocab = {"<pad>": 0, "<unk>": 1, "<s>": 2, "</s>": 3}
    for word in WORDS:
        vocab[word] = len(vocab)
    spec = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False, "normalized": False,
             "special": True}
            for t, i in list(vocab.items())[:4]
        ],
        "normalizer": None,
        "pre_tokenizer": {"type": "WhitespaceSplit"},
        "post_processor": None,
        "decoder": None,
        "model": {"type": "WordLevel", "vocab": vocab, "unk_token": "<unk>"},
    }
    with tempfile.TemporaryDirectory(prefix="tiny_word_tok_") as tmp:
        (Path(tmp) / "tokenizer.json").write_text(json.dumps(spec), encoding="utf-8")
        (Path(tmp) / "tokenizer_config.json").write_text(
            json.dumps({"tokenizer_class": "PreTrainedTokenizerFast", "pad_token": "<pad>", "unk_token": "<unk>",
                        "bos_token": "<s>", "eos_token": "</s>", "model_max_length": 32}),
            encoding="utf-8",
        )
        return PreTrainedTokenizerFast.from_pretrained(tmp, local_files_only=True)


def make_tiny_causal_lm(tokenizer, seed: int = 0, dtype=torch.float32, positions: int = 64):
    """A two-layer ``LlamaForCausalLM`` with random, seeded weights and rotary ``positions`` (no table: any count
    is cheap)."""
    from transformers import LlamaConfig, LlamaForCausalLM

    config = LlamaConfig(
        vocab_size=len(tokenizer),
        hidden_size=16,
        intermediate_size=32,
        num_hidden_layers=2,
        num_attention_heads=2,
        num_key_value_heads=2,
        max_position_embeddings=positions,
        pad_token_id=tokenizer.pad_token_id,
        bos_token_id=tokenizer.bos_token_id,
        eos_token_id=tokenizer.eos_token_id,
    )
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        return LlamaForCausalLM(config).to(dtype)


def make_tiny_mixed_precision_lm(tokenizer, seed: int = 0, dtype=torch.bfloat16):
    """``make_tiny_causal_lm``'s Llama with ``dtype`` weights but a float32 ``lm_head`` whose values half precision
    cannot hold; its rotary tables (buffers) stay float32, as transformers loads a half-precision Llama."""
    model = make_tiny_causal_lm(tokenizer, seed)
    for parameter in model.parameters():
        if parameter is not model.lm_head.weight:
            parameter.data = parameter.data.to(dtype)
    return model


def _token_ids(tokenizer) -> dict:
    return {"pad_token_id": tokenizer.pad_token_id, "bos_token_id": tokenizer.bos_token_id,
            "eos_token_id": tokenizer.eos_token_id}


def make_tiny_gpt2(tokenizer, seed: int = 0):
    """A two-layer ``GPT2LMHeadModel`` (learned positions, Conv1D layers, head tied to the embeddings)."""
    from transformers import GPT2Config, GPT2LMHeadModel

    config = GPT2Config(vocab_size=len(tokenizer), n_embd=16, n_layer=2, n_head=2, n_positions=64,
                        **_token_ids(tokenizer))
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        return GPT2LMHeadModel(config)


def make_tiny_opt(tokenizer, seed: int = 0, positions: int = 16):
    """A two-layer ``OPTForCausalLM`` with only ``positions`` learned positions: longer inputs index past them."""
    from transformers import OPTConfig, OPTForCausalLM

    config = OPTConfig(vocab_size=len(tokenizer), hidden_size=16, word_embed_proj_dim=16, ffn_dim=32,
                       num_hidden_layers=2, num_attention_heads=2, max_position_embeddings=positions,
                       **_token_ids(tokenizer))
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        return OPTForCausalLM(config)


def make_tiny_ctrl(tokenizer, seed: int = 0):
    """A two-layer ``CTRLLMHeadModel``: PEFT knows no default LoRA layers for it, and it cannot checkpoint
    activations."""
    from transformers import CTRLConfig, CTRLLMHeadModel

    config = CTRLConfig(vocab_size=len(tokenizer), n_embd=16, dff=32, n_layer=2, n_head=2, n_positions=64,
                        **_token_ids(tokenizer))
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        return CTRLLMHeadModel(config)


def make_tiny_openai_gpt(tokenizer, seed: int = 0):
    """A two-layer ``OpenAIGPTLMHeadModel`` (Conv1D layers): no default LoRA layers in PEFT, no activation
    checkpointing."""
    from transformers import OpenAIGPTConfig, OpenAIGPTLMHeadModel

    config = OpenAIGPTConfig(vocab_size=len(tokenizer), n_embd=16, n_layer=2, n_head=2, n_positions=64,
                             **_token_ids(tokenizer))
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        return OpenAIGPTLMHeadModel(config)
