"""Denoiser helpers of the diffusion finetuners: find the denoiser, move the other
components, and the class of the denoiser's output objects."""

import torch


def get_denoiser_attr(pipeline):
    """``(denoiser, attribute name)``: the pipeline's ``unet`` or ``transformer``, else ``(None, None)``."""
    for name in ("unet", "transformer"):
        try:
            denoiser = getattr(pipeline, name, None)
        except Exception:
            denoiser = None
        if denoiser is not None:
            return denoiser, name
    return None, None


def move_secondary_components(pipeline, device) -> None:
    """Move every torch module of the pipeline other than its denoiser to ``device``."""
    denoiser, _ = get_denoiser_attr(pipeline)
    components = getattr(pipeline, "components", None) or {}
    for component in components.values():
        if isinstance(component, torch.nn.Module) and component is not denoiser:
            component.to(device)


def get_denoiser_output_class(denoiser):
    """The output class of the denoiser's family, built with ``sample=``."""
    from peft import PeftModel

    if isinstance(denoiser, PeftModel):
        denoiser = denoiser.get_base_model()
    from diffusers import UNet2DConditionModel

    if isinstance(denoiser, UNet2DConditionModel) or "unet" in type(denoiser).__name__.lower():
        from diffusers.models.unets.unet_2d_condition import UNet2DConditionOutput

        return UNet2DConditionOutput
    from diffusers.models.modeling_outputs import Transformer2DModelOutput

    return Transformer2DModelOutput
