"""The klast entry point: apply the configured algorithms to a model."""

import copy
import sys

from velta.algorithms.base.registry import AlgorithmRegistry
from velta.config.klast_config import KlastConfig, KlastConfigPrefixWrapper
from velta.engine.save import SAVE_FUNCTIONS, record_applied, remove_snapshot, take_snapshot
from velta.logging.logger import velta_logger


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


# ---------------------------------------------------------------- klasting a model again
#
# A model klasted again without destroy() runs what one klast of everything on
# it would run on a freshly loaded model. It carries what it runs as a
# ``KlastState``: the configuration of all its live algorithms, the one each was
# klasted with, and a count of its klasts that tells its current VeltaZilModel
# from the earlier ones (velta_zil.engine.velta_zil_model reads both names).
#
# A later klast merges the live configuration with the new one (the new one's
# groups win), orders the whole before anything changes, takes every helper off
# the model as destroy() does, and puts the helpers of the merged configuration
# back on in the order one klast gives, each built with the settings of the
# klast that chose it. What cannot come off (an adapter, trained weights,
# swapped layers) stays and is not applied again, unless klasted again itself.

STATE_ATTR = "_velta_klast_state"
# The klast count of the model when a VeltaZilModel was made for it (velta_zil.engine.velta_zil_model).
_GENERATION_ATTR = "_VeltaZilModel__generation"

# The helpers that algorithms attach and that can put back what they took over,
# in the order one klast attaches them.
_HELPER_ATTRS = ("prompt_trim_helper", "skip_hook", "flux_skip_hook", "resampling_helper", "upscale_helper", "denoise_helper")

# The groups whose algorithms live only in such helpers.
_HELPER_GROUPS = ("cacher", "resampler", "enhancer", "pruner")


class KlastState:
    """What a klasted model carries between klasts.

    ``config``: the live configuration, the ``klast_config`` of the model the
    newest klast returned (None once that model is destroyed); ``choosers``:
    algorithm name -> the configuration that chose it, as it was then;
    ``generation``: how many klasts the model has had; ``description``: the
    newest klast's algorithms, for the refusals of earlier models.
    """

    def __init__(self, config, choosers, generation, description):
        self.config = config
        self.choosers = choosers
        self.generation = generation
        self.description = description

    def __setstate__(self, state) -> None:
        self.__dict__.update(state)
        # A copied configuration takes changes; the live one of a copied model is what that model runs.
        if isinstance(self.config, KlastConfig):
            self.config._runs_model = True

    def __repr__(self) -> str:
        return f"KlastState(generation={self.generation}, {self.description})"


def _live_state(model):
    """The model's ``KlastState`` while its newest klasted model is alive, else None."""
    state = _instance_dict(model).get(STATE_ATTR)
    return state if isinstance(state, KlastState) and state.config is not None else None


def _instance_dict(model) -> dict:
    try:
        return vars(model)
    except TypeError:
        return {}


def _is_helper_algorithm(algorithm) -> bool:
    """Whether the algorithm's whole effect is helpers that come off the model (and go back on)."""
    return type(algorithm).__module__.startswith("velta_zil") and any(
        getattr(tag, "value", tag) in _HELPER_GROUPS for tag in algorithm.group_tags
    )


def _frozen(config):
    """A copy of ``config`` as it is now, for building its algorithms' helpers again later (without its data)."""
    frozen = config.copy()
    frozen.data = None
    # The live configuration keeps the snapshot; this one only builds helpers again.
    frozen._snapshot_dir = None
    return frozen


def _on_device(chooser, device):
    """``chooser`` with ``device``: an algorithm put back runs on the device that the model's configuration names
    and saves (the newest klast's), as it does once that save is loaded."""
    if chooser.device == device:
        return chooser
    moved = chooser.copy()
    moved.device = device
    return moved


def _setting_keys(name) -> list:
    return [f"{name}_{hyperparameter.name}" for hyperparameter in AlgorithmRegistry._registry[name].get_hyperparameters()]


def _merged(live, new):
    """The configuration of one klast of the live algorithms and the new ones: the new one's groups win, and
    each algorithm keeps the settings of the klast that chose it."""
    registry = AlgorithmRegistry._registry
    merged = copy.copy(new)
    merged._groups = {**live._groups, **new._groups}
    chosen_now = set(new._groups.values())
    hyperparameters = dict(new._hyperparameters)
    for name in merged._groups.values():
        if name not in chosen_now:
            for key in _setting_keys(name):
                if key in live._hyperparameters:
                    hyperparameters[key] = live._hyperparameters[key]
    merged._hyperparameters = hyperparameters
    merged._set_reapply_after_load({**live.reapply_after_load, **new.reapply_after_load})
    # The tokenizer is the one the run's pruner uses: the new one's only when this klast chooses an algorithm that
    # takes it, else the live one, which the algorithms put back on were built with (and which saving names).
    takes_tokenizer = any(registry[name].tokenizer_required for name in new._groups.values())
    if new.tokenizer is None or (live.tokenizer is not None and not takes_tokenizer):
        merged.tokenizer = live.tokenizer
        merged._saved_tokenizer_component = getattr(live, "_saved_tokenizer_component", None)
    if new._cache_dir is None:
        merged._cache_dir = live._cache_dir
    # The snapshot of the model before its "save before apply" algorithms is
    # the live one: the model has not been that since.
    merged._snapshot_dir = getattr(live, "_snapshot_dir", None)
    merged._applied_since_snapshot = list(getattr(live, "_applied_since_snapshot", []))
    return merged


def _refuse_incompatible(live, new) -> None:
    """Refuses, before the model changes, a new algorithm that one klast would refuse beside a live one."""
    registry = AlgorithmRegistry._registry
    new_names = set(new._groups.values())
    for group, live_name in live._groups.items():
        if group in new._groups:
            continue  # replaced
        earlier = registry[live_name]
        for name in new_names:
            algorithm = registry[name]
            if _may_precede(earlier, algorithm) or _may_precede(algorithm, earlier):
                continue
            remedy = (
                "Call destroy() on the model that klast returned, then klast again."
                if _is_helper_algorithm(earlier)
                else "It stays on the model after destroy(): klast a freshly loaded model instead."
            )
            raise ValueError(
                f"Algorithm '{name}' cannot be klasted onto this model: it is not compatible with '{live_name}', "
                f"which an earlier klast applied to it (neither may be applied before the other). {remedy}"
            )


def _refuse_replacing_kept(live, new) -> None:
    """Refuses replacing an algorithm that stays on the model and is saved for re-application by another of its
    group: its effect could be neither taken off nor saved."""
    registry = AlgorithmRegistry._registry
    for group, name in new._groups.items():
        earlier = live._groups.get(group)
        if earlier is None or earlier == name:
            continue
        kept = registry[earlier]
        if not _is_helper_algorithm(kept) and kept.save_fn in (SAVE_FUNCTIONS.reapply, SAVE_FUNCTIONS.save_before_apply):
            raise ValueError(
                f"Algorithm '{name}' cannot take the place of '{earlier}', which an earlier klast applied to this "
                f"model as its '{group}': '{earlier}' stays on the model even after destroy(). Klast a freshly "
                "loaded model instead."
            )


def take_off_helpers(model) -> list:
    """Disables and removes every helper on ``model`` that can put back what it took over, newest first; returns
    them, as (attribute name, helper) pairs, oldest first."""
    attached = _oldest_first(_helpers_on(model).items())
    _take_off(model, attached)
    return attached


def _oldest_first(pairs) -> list:
    """(attribute name, helper) pairs in the order they were attached."""
    return sorted(pairs, key=lambda pair: (_install_order(pair[1]), _HELPER_ATTRS.index(pair[0])))


def _helpers_on(model) -> dict:
    """The helpers on ``model`` that can put back what they took over, by attribute name."""
    return {name: helper for name in _HELPER_ATTRS if (helper := _instance_dict(model).get(name)) is not None}


def _take_off(model, pairs) -> None:
    """Disables and removes the (attribute name, helper) pairs still on ``model``, newest first."""
    for name, helper in reversed(_oldest_first(pairs)):
        if _instance_dict(model).get(name) is helper:
            helper.disable()
            delattr(model, name)


def _take_back(model, applied, kept) -> None:
    """Takes off the model what a failed klast applied, newest first: the helpers its algorithms attached (also
    those of the algorithm that failed), and whatever an algorithm's ``take_off(model)`` hook takes off (hyper's
    adapter, scheduler and call defaults). ``applied``: (algorithm, the helpers it attached) in order; ``kept``:
    the helpers on the model before, which stay."""
    known = {id(helper) for _, pairs in applied for _, helper in pairs} | {id(helper) for helper in kept.values()}
    _take_off(model, [(name, helper) for name, helper in _helpers_on(model).items() if id(helper) not in known])
    for algorithm, pairs in reversed(applied):
        _take_off(model, pairs)
        take_off = getattr(algorithm, "take_off", None)
        if callable(take_off):
            take_off(model)


def _settle(model, applied) -> None:
    """Tells the algorithms of a klast that succeeded, through their ``settle(model)`` hook, that what only taking
    back an earlier application needed can go (hyper's record of the adapter its new one replaced)."""
    for algorithm, _ in applied:
        settle = getattr(algorithm, "settle", None)
        if callable(settle):
            settle(model)


def _install_order(helper) -> int:
    order = getattr(helper, "install_order", 0)
    return order if isinstance(order, int) else 0


def _description(config) -> str:
    return ", ".join(f"{group}={name!r}" for group, name in config.get_active_algorithms().items()) or "no algorithm"


def _own_config(klast_config):
    """The copy of the caller's configuration that a klast runs with, keeps and saves: later changes to the
    caller's object reach none of these."""
    if not isinstance(klast_config, KlastConfig):
        raise TypeError(
            f"klast needs a KlastConfig (velta.config.klast_config) as klast_config, not "
            f"{type(klast_config).__name__}."
        )
    # The default folder is made now, on the caller's configuration, so that its cache_dir names the folder this
    # klast works in (the upscaler's weights, the snapshot), as it would had the caller set one.
    klast_config.cache_dir
    return klast_config.copy()


def _model_inside(model):
    """The model to klast: a ``VeltaZilModel`` (one klast returned or one loaded) is klasted as the model it runs,
    which a later klast then adds to. A destroyed or superseded one is refused, as its calls are."""
    from velta_zil.engine import velta_zil_model

    if not isinstance(model, velta_zil_model.VeltaZilModel):
        return model
    inside = velta_zil_model.wrapped_model(model)
    pool = sys.modules.get("velta_zil.algorithms.ring_attn.utils.worker_pool")
    if pool is not None and isinstance(inside, pool.DistributedServer):
        raise ValueError(
            "A distributed model cannot be klasted again: its worker processes run their own copies of the pipeline. "
            "Call destroy() on it, then klast the pipeline with all the algorithms in one configuration."
        )
    return inside


def _supersede(given, generation) -> None:
    """Counts a ``VeltaZilModel`` no klast returned (one loaded with nothing to apply again, or one wrapped by hand)
    as of the klasts before ``generation``, so that the klast that made it supersedes it as it would one that klast
    returned. Done once that klast succeeded: a failed one leaves the model running as before."""
    from velta_zil.engine import velta_zil_model

    if isinstance(given, velta_zil_model.VeltaZilModel) and vars(given).get(_GENERATION_ATTR) is None:
        setattr(given, _GENERATION_ATTR, generation - 1)


def klast(model, klast_config):
    """Apply every algorithm chosen in ``klast_config`` to ``model``; returns a ``VeltaZilModel``.

    klast runs with a copy of ``klast_config`` (the tokenizer and the data
    shared), which the returned model keeps as its ``klast_config`` and saves:
    the caller's object is left unchanged, and changing it afterwards changes
    nothing klast made. A model klasted before (and not destroyed) keeps its
    algorithms: the returned model runs and saves them all, as one klast of
    them would. ``model`` may be a ``VeltaZilModel``, which is klasted so.
    """
    klast_config = _own_config(klast_config)
    given, model = model, _model_inside(model)
    klast_config.warn_unchosen_settings()
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    active = klast_config.get_active_algorithms()

    # In the main process the ring distributer hands the model to a pool of
    # workers, which klast their own copies (marked ``klasted``).
    if active.get("distributer") == "ring_attn" and not getattr(model, "klasted", False):
        from velta_zil.algorithms.ring_attn.utils.worker_pool import DistributedServer

        server = DistributedServer(model, klast_config)
        server.start()
        klast_config._runs_model = True
        return VeltaZilModel(model=server, klast_config=klast_config)

    registry = AlgorithmRegistry._registry
    state = _live_state(model)
    new_names = set(active.values())
    if state is None:
        config, choosers = klast_config, {}
    else:
        _refuse_incompatible(state.config, klast_config)
        _refuse_replacing_kept(state.config, klast_config)
        config = _merged(state.config, klast_config)
        choosers = {name: state.choosers[name] for name in config.get_active_algorithms().values() if name in state.choosers}
    algorithms = order_algorithms([registry[name] for name in dict.fromkeys(config.get_active_algorithms().values())])
    # A live algorithm whose effect stays on the model is not applied again;
    # helpers all come off and go back on, each built anew.
    algorithms = [a for a in algorithms if a.algorithm_name in new_names or _is_helper_algorithm(a)]
    fresh = [a for a in algorithms if a.algorithm_name in new_names]
    for algorithm in fresh:
        _check(algorithm, model, klast_config)

    def view(algorithm):
        name = algorithm.algorithm_name
        source = klast_config if name in new_names else _on_device(choosers[name], config.device)
        return KlastConfigPrefixWrapper(source, name + "_")

    views = [view(algorithm) for algorithm in algorithms]
    for algorithm, algorithm_view in zip(algorithms, views):
        if algorithm in fresh:
            algorithm.pre_klast_hook(model, algorithm_view)
    for algorithm in algorithms:
        _import_packages(algorithm)

    earlier_snapshot = (
        getattr(config, "_snapshot_dir", None),
        list(getattr(config, "_applied_since_snapshot", [])),
    )
    snapshot_taken = state is not None and config._snapshot_dir is not None
    lifted = take_off_helpers(model) if state is not None else []
    kept = _helpers_on(model)
    applied = []
    try:
        for algorithm, algorithm_view in zip(algorithms, views):
            name = algorithm.algorithm_name
            if algorithm.save_fn == SAVE_FUNCTIONS.save_before_apply and not snapshot_taken:
                # Saving writes the model as it is now and applies this algorithm again on loading.
                snapshot_taken = True
                take_snapshot(model, config)
            if snapshot_taken and name not in config._applied_since_snapshot:
                record_applied(config, name)
            before = _helpers_on(model)
            model = algorithm._apply(model, algorithm_view)
            applied.append((algorithm, [(n, h) for n, h in _helpers_on(model).items() if before.get(n) is not h]))
    except BaseException:
        # A snapshot is a whole copy of the model: a failed run leaves none
        # behind, and the configuration names what it named before.
        if config._snapshot_dir is not None and config._snapshot_dir != earlier_snapshot[0]:
            remove_snapshot(config)
        config._snapshot_dir, config._applied_since_snapshot = earlier_snapshot
        try:
            _take_back(model, applied, kept)
        except Exception as failure:
            # The caller is told why the klast failed; what then could not come off is logged beside it.
            velta_logger.warning("Taking off what the failed klast applied failed as well: %r", failure)
        # The live helpers go back on as they were, in their order.
        for name, helper in lifted:
            setattr(model, name, helper)
            helper.enable()
        raise
    _settle(model, applied)
    if new_names:
        frozen = _frozen(klast_config)
        choosers.update(dict.fromkeys(new_names, frozen))
    generation = 1 if STATE_ATTR not in _instance_dict(model) else _instance_dict(model)[STATE_ATTR].generation + 1
    try:
        setattr(model, STATE_ATTR, KlastState(config, choosers, generation, _description(config)))
    except (AttributeError, TypeError):
        pass  # an object that keeps no attributes of ours is klasted afresh each time
    else:
        _supersede(given, generation)
    # What the model runs is built: a change to its configuration would now reach only what it saves.
    config._runs_model = True
    return VeltaZilModel(model=model, klast_config=config)
