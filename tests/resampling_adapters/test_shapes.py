"""Stage sizes of every adapter: the pixel, token, cell and frame counts a scale
factor gives for a call's size, and the flow-matching shift of a token count."""

import pytest

import tiny_pipelines
from velta_zil.algorithms.global_utils.resampling.geometry_base import get_geometry_base

_PIPES = {}


def adapter(family, **size):
    # Shape formulas only read the call's size and the scheduler's config, so
    # one pipeline per family serves every case.
    if family not in _PIPES:
        _PIPES[family] = tiny_pipelines.FAMILIES[family][0]()
    a = get_geometry_base(_PIPES[family])
    # The image-to-video adapter needs the call's image.
    a.reset(image=None, **size)
    return a


@pytest.mark.parametrize("family", ["wan", "wan_i2v"])
@pytest.mark.parametrize(
    "s, video, latent",
    [
        (1.0, (81, 480, 832), (21, 60, 104)),
        (0.75, (81, 352, 624), (21, 44, 78)),
        (0.6, (81, 288, 496), (21, 36, 62)),
        (0.5, (81, 240, 416), (21, 30, 52)),
        (0.4, (81, 192, 320), (21, 24, 40)),
    ],
)
def test_wan_shapes(family, s, video, latent):
    a = adapter(family, height=480, width=832, num_frames=81)
    assert a.spatial_scaling_factor == 8.0
    assert a._get_video_shape(s) == video
    assert a._get_latent_shape(s) == latent


@pytest.mark.parametrize("family", ["wan", "wan_i2v"])
@pytest.mark.parametrize("frames, video_frames, latent_frames", [(80, 81, 21), (82, 81, 21), (84, 85, 22), (1, 1, 1)])
def test_wan_frame_counts_agree_with_the_pipelines_rounding(family, frames, video_frames, latent_frames):
    # The pipeline rounds a frame count to 4k + 1; both shapes follow it, so
    # the start latent (made from the video shape) and every resized latent
    # (made to the latent shape) have the same number of latent frames.
    a = adapter(family, height=32, width=32, num_frames=frames)
    assert a._get_video_shape(0.5)[0] == video_frames
    assert a._get_latent_shape(0.5)[0] == latent_frames == (video_frames - 1) // 4 + 1


@pytest.mark.parametrize(
    "f, h, w, s, latent, video",
    [
        (129, 720, 1280, 0.5, (33, 44, 80), (129, 352, 640)),
        (129, 720, 1280, 1.0, (33, 90, 160), (129, 720, 1280)),
        (129, 544, 960, 0.5, (33, 34, 60), (129, 272, 480)),
        (128, 720, 1280, 1.0, (32, 90, 160), (125, 720, 1280)),
        (1, 720, 1280, 1.0, (1, 90, 160), (1, 720, 1280)),
    ],
)
def test_hunyuan_shapes(f, h, w, s, latent, video):
    a = adapter("hunyuan", height=h, width=w, num_frames=f)
    assert a._get_latent_shape(s) == latent
    assert a._get_video_shape(s) == video


@pytest.mark.parametrize(
    "h, w, s, image, latent, mu",
    [
        (1024, 1024, 0.5, (512, 512), (64, 64), 0.63),
        (1024, 1024, 1.0, (1024, 1024), (128, 128), 1.15),
        (1024, 1024, 0.25, (256, 256), (32, 32), 0.5),
        (1024, 1024, 0.4, (409, 409), (50, 50), 0.5 + 0.65 * (625 - 256) / 3840),
        (1024, 768, 0.5, (512, 384), (64, 48), 0.5 + 0.65 * (768 - 256) / 3840),
    ],
)
def test_hidream_shapes_and_shift(h, w, s, image, latent, mu):
    a = adapter("hidream", height=h, width=w)
    assert a._get_image_shape(s) == image
    assert a._get_latent_shape(s) == latent
    # The shift counts 2x2 blocks of cells.
    assert a._calculate_shift(latent[0] * latent[1]) == pytest.approx(mu)


@pytest.mark.parametrize("family", ["qwen", "kontext"])
@pytest.mark.parametrize(
    "h, s, pixels, tokens", [(1024, 1.0, 1024, 64), (1024, 0.5, 512, 32), (1024, 0.6, 608, 38), (1000, 0.5, 496, 31),
                             (1024, 0.4, 400, 25)]
)
def test_packed_shapes(family, h, s, pixels, tokens):
    a = adapter(family, height=h, width=1024)
    assert a.spatial_scaling_factor == 16.0
    assert a._get_image_shape(s) == (pixels, 1024 * s // 16 * 16)
    assert a._get_latent_shape(s) == (tokens, int(1024 * s // 16))


@pytest.mark.parametrize("family", ["qwen", "kontext"])
def test_packed_shift_uses_the_scheduler_config_with_defaults(family):
    a = adapter(family, height=64, width=64)
    config = a.scheduler.config
    base, top = config.get("base_image_seq_len", 256), config.get("max_image_seq_len", 4096)
    lo, hi = config.get("base_shift", 0.5), config.get("max_shift", 1.15)
    for tokens in (16, 256, 1024, 8192):
        assert a._calculate_shift(tokens) == pytest.approx(lo + (hi - lo) / (top - base) * (tokens - base))


def test_kontext_reference_grid_follows_the_reference_size():
    a = adapter("kontext", height=1024, width=1024)
    a.image_h, a.image_w = 1000, 512
    assert a._get_image_latent_shape(0.5) == (31, 16)
    assert a._get_image_latent_shape(1.0) == (62, 32)


@pytest.mark.parametrize("family, op", [("wan", "_get_latent_shape"), ("hidream", "_get_image_shape"),
                                        ("qwen", "_get_latent_shape")])
def test_size_missing_or_factor_not_a_number(family, op):
    a = adapter(family, height=None, width=None, num_frames=None)
    with pytest.raises(TypeError):
        getattr(a, op)(0.5)
    a = adapter(family, height=64, width=64, num_frames=5)
    with pytest.raises(TypeError):
        getattr(a, op)(None)
