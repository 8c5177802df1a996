"""Inference handlers: how a batch reaches a model and how its output comes back."""

import torch


class InferenceHandler:
    """Calls the model's ``__call__`` with the batch's first element; output unchanged."""

    def __init__(self):
        self.inference_function_name = "__call__"
        self.model_args = {}

    def move_inputs_to_device(self, batch, device):
        """The batch with every tensor moved to ``device``, through tuples, lists and dicts."""
        if isinstance(batch, torch.Tensor):
            return batch.to(device)
        if isinstance(batch, dict):
            return {key: self.move_inputs_to_device(value, device) for key, value in batch.items()}
        if isinstance(batch, list):
            return [self.move_inputs_to_device(item, device) for item in batch]
        if isinstance(batch, tuple):
            items = [self.move_inputs_to_device(item, device) for item in batch]
            return type(batch)(*items) if hasattr(batch, "_fields") else tuple(items)
        return batch

    def prepare_inputs(self, batch):
        """``(x, *rest)`` -> ``x``; None when there is no input."""
        return batch[0] if batch else None

    def process_output(self, output):
        return output


def register_inference_handler(model, klast_config) -> InferenceHandler:
    """A new handler for ``model``; any object is served."""
    return InferenceHandler()
