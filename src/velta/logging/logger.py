"""The framework's logger. It has no handler of its own and propagates to the root logger."""

import logging

velta_logger = logging.getLogger("velta")
velta_logger.propagate = True
