"""The klast entry point: apply the configured algorithms to a model."""

from velta.algorithms.base.registry import AlgorithmRegistry
from velta.config.klast_config import KlastConfig, KlastConfigPrefixWrapper
from velta.engine.save import SAVE_FUNCTIONS, record_applied, remove_snapshot, take_snapshot


def _may_precede(first, second) -> bool:
    """Whether ``first`` may be applied before ``second``: either side names the other or one of its tags."""

    def names(entries, algorithm) -> bool:
        return any(entry == algorithm.algorithm_name or entry in algorithm.group_tags for entry in entries)

    return names(second.compatible_before, first) or names(first.compatible_after, second)


def order_algorithms(algorithms: list) -> list:
    """Order ``algorithms`` so that each may precede every later one.

    Pairs allowed both ways keep their given order. Raises ``ValueError`` naming
    a pair that no order can satisfy.
    """
    must_follow = {id(algorithm): set() for algorithm in algorithms}
    for i, first in enumerate(algorithms):
        for second in algorithms[i + 1 :]:
            forward, backward = _may_precede(first, second), _may_precede(second, first)
            if not (forward or backward):
                raise ValueError(
                    f"Algorithms '{first.algorithm_name}' and '{second.algorithm_name}' are not compatible: "
                    "neither may be applied before the other."
                )
            if forward and not backward:
                must_follow[id(second)].add(id(first))
            elif backward and not forward:
                must_follow[id(first)].add(id(second))

    ordered, placed, remaining = [], set(), list(algorithms)
    while remaining:
        ready = next((a for a in remaining if must_follow[id(a)] <= placed), None)
        if ready is None:
            # Every remaining algorithm waits for another: a cycle of one-way pairs.
            blocked = remaining[0]
            before = next(a for a in remaining if id(a) in must_follow[id(blocked)])
            raise ValueError(
                f"Algorithms '{before.algorithm_name}' and '{blocked.algorithm_name}' cannot be ordered: "
                "their compatibility declarations with the other configured algorithms form a cycle."
            )
        ordered.append(ready)
        placed.add(id(ready))
        remaining.remove(ready)
    return ordered


def _check(algorithm, model, klast_config) -> None:
    name = algorithm.algorithm_name
    if algorithm.tokenizer_required and klast_config.tokenizer is None:
        raise ValueError(f"Algorithm '{name}' requires a tokenizer, but the configuration has none.")
    if algorithm.dataset_required and klast_config.data is None:
        raise ValueError(f"Algorithm '{name}' requires a dataset, but the configuration has none.")
    if not algorithm.model_check_fn(model):
        where = 'The README\'s table under "The algorithms" says which models each algorithm takes.'
        if any(str(tag.value) == "resampler" for tag in algorithm.group_tags):
            # The resamplers' own list, which their model check reads.
            from velta_zil.algorithms.global_utils.resampling.geometry_base import SUPPORTED_PIPELINES

            where = (
                f"It takes these pipelines, with a FlowMatchEulerDiscreteScheduler: {', '.join(SUPPORTED_PIPELINES)}. "
                + where
            )
        raise ValueError(f"Algorithm '{name}' cannot be applied to a model of type {type(model)}. {where}")


def _import_packages(algorithm) -> None:
    """The algorithm's lazily imported packages; a missing one is reported with the algorithm's install hint."""
    try:
        algorithm.import_algorithm_packages()
    except ImportError as err:
        hint = getattr(algorithm, "required_install", None)
        if not hint:
            raise
        raise ImportError(
            f"Algorithm '{algorithm.algorithm_name}' needs a package that is not installed ({err}). "
            f"Install it with {hint}"
        ) from err


def klast(model, klast_config):
    """Apply every algorithm chosen in ``klast_config`` to ``model``; returns a ``VeltaZilModel``.

    ``klast_config`` itself is left unchanged, except that it keeps the
    snapshot taken before the first "save before apply" algorithm.
    """
    if not isinstance(klast_config, KlastConfig):
        raise TypeError(
            f"klast needs a KlastConfig (velta.config.klast_config) as klast_config, not "
            f"{type(klast_config).__name__}."
        )
    klast_config.warn_unchosen_settings()
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    active = klast_config.get_active_algorithms()

    # In the main process the ring distributer hands the model to a pool of
    # workers, which klast their own copies (marked ``klasted``).
    if active.get("distributer") == "ring_attn" and not getattr(model, "klasted", False):
        from velta_zil.algorithms.ring_attn.utils.worker_pool import DistributedServer

        server = DistributedServer(model, klast_config)
        server.start()
        return VeltaZilModel(model=server, klast_config=klast_config)

    algorithms = order_algorithms([AlgorithmRegistry._registry[name] for name in dict.fromkeys(active.values())])
    for algorithm in algorithms:
        _check(algorithm, model, klast_config)
    views = [KlastConfigPrefixWrapper(klast_config, algorithm.algorithm_name + "_") for algorithm in algorithms]
    for algorithm, view in zip(algorithms, views):
        algorithm.pre_klast_hook(model, view)
    snapshot_taken = False
    earlier_snapshot = (
        getattr(klast_config, "_snapshot_dir", None),
        list(getattr(klast_config, "_applied_since_snapshot", [])),
    )
    try:
        for algorithm, view in zip(algorithms, views):
            _import_packages(algorithm)
            if algorithm.save_fn == SAVE_FUNCTIONS.save_before_apply and not snapshot_taken:
                # Saving writes the model as it is now and applies this algorithm again on loading.
                snapshot_taken = True
                take_snapshot(model, klast_config)
            if snapshot_taken:
                record_applied(klast_config, algorithm.algorithm_name)
            model = algorithm._apply(model, view)
    except BaseException:
        # A snapshot is a whole copy of the model: a failed run leaves none
        # behind, and the configuration names what it named before.
        if snapshot_taken:
            remove_snapshot(klast_config)
            klast_config._snapshot_dir, klast_config._applied_since_snapshot = earlier_snapshot
        raise
    return VeltaZilModel(model=model, klast_config=klast_config)
