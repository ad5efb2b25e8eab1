"""A host tool (a Python script without a .py name under tools/) loaded as a
module, so that a test can use its tables and functions as the tool does."""
import importlib.machinery
import types


def load(path, name):
    loader = importlib.machinery.SourceFileLoader(name, str(path))
    module = types.ModuleType(name)
    module.__file__ = str(path)
    module.__loader__ = loader
    loader.exec_module(module)
    return module
