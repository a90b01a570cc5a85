"""The typed forms of the protocol's documents (TypedDicts), for annotating
configurations, query trees and responses built in application code."""

from ._protocol import *  # noqa: F401,F403
from ._protocol import __all__  # noqa: F401
