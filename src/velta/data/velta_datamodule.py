"""Data module: the train, validation and test datasets with how to batch them."""

from torch.utils.data import DataLoader


class VeltaDataModule:
    def __init__(self, train_ds, val_ds, test_ds, collate_fn=None, dataloader_args=None):
        self.train_ds = train_ds
        self.val_ds = val_ds
        self.test_ds = test_ds
        self.collate_fn = collate_fn
        self.dataloader_args = {} if dataloader_args is None else dataloader_args

    def _loader(self, dataset, shuffle: bool, kwargs: dict):
        if dataset is None:
            return None
        args = {**self.dataloader_args, **kwargs}
        if shuffle and not {"shuffle", "sampler", "batch_sampler"} & args.keys():
            args["shuffle"] = True
        return DataLoader(dataset, collate_fn=self.collate_fn, **args)

    def train_dataloader(self, **kwargs):
        """Shuffled unless the loader arguments say otherwise, so a ``generator=`` decides the order."""
        return self._loader(self.train_ds, True, kwargs)

    def val_dataloader(self, **kwargs):
        return self._loader(self.val_ds, False, kwargs)

    def test_dataloader(self, **kwargs):
        return self._loader(self.test_ds, False, kwargs)
