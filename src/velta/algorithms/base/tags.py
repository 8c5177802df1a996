"""Algorithm groups of the framework."""

from enum import Enum


class AlgorithmTag(Enum):
    """Group an algorithm belongs to.

    Each member is made from its value text and a description, so further
    groups can be added at run time with
    ``aenum.extend_enum(AlgorithmTag, NAME, value, description)``.
    """

    def __new__(cls, value: str, description: str):
        member = object.__new__(cls)
        member._value_ = value
        member.description = description
        return member

    CACHER = ("cacher", "Cachers reuse intermediate results between inference steps instead of recomputing them.")
    COMPILER = ("compiler", "Compilers optimise the model's computation graph for faster execution.")
    PRUNER = ("pruner", "Pruners remove parts of the model or of its inputs that contribute little to the output.")
    QUANTIZER = ("quantizer", "Quantizers store weights or activations with fewer bits to save memory and time.")
