"""Algorithm choices with small settings for the tiny pipelines, as (group, name, settings) for ``make_config``."""

AUTO = ("cacher", "auto", {})
PERIODIC = ("cacher", "periodic", {"cache_interval": 2, "start_step": 1})
MIDPOINT = ("cacher", "periodic", {"cache_mode": "midpoint", "cache_interval": 2, "start_step": 1})
BLOCKS = ("cacher", "block_reuse", {"cache_interval": 2, "start_step": 1})
COARSE = ("resampler", "coarse_first", {"scale_factor": 0.5})
BOTTLENECK = ("resampler", "bottleneck", {"scale_factor": 0.5})
PRUNE = ("pruner", "prompt_trim", {"min_sequence_length": 32})
PRUNE_64 = ("pruner", "prompt_trim", {"min_sequence_length": 64})
DENOISE = ("enhancer", "img2img_denoise", {"strength": 0.5})
UPSCALE = ("enhancer", "realesrgan_upscale", {})
HYPER = ("distiller", "hyper", {})
