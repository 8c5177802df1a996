"""Stand-in for the parallel-decoding generator of autoregressive image models.

``JanusZipARGenerator`` keeps the outside generator's interface: it is built
with the model and a ``window_size`` (1 to 24), and ``enable`` switches the
model's generation to parallel decoding. Here ``enable`` only marks the mode
as active and installs a wrapper on the model's ``generate`` that counts the
generations run in that mode; the decoding itself is not reproduced.
"""

import functools


class JanusZipARGenerator:
    def __init__(self, model, window_size=8):
        self.model = model
        self.window_size = window_size
        self.enabled = False
        self.parallel_generations = 0

    def enable(self) -> None:
        if self.enabled:
            return
        generate = getattr(self.model, "generate", None)
        if callable(generate):

            @functools.wraps(generate)
            def parallel_generate(*args, **kwargs):
                self.parallel_generations += 1
                return generate(*args, **kwargs)

            self.model.generate = parallel_generate
        self.enabled = True
