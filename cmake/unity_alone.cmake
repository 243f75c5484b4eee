# Sources compiled alone, outside their target's batches: a source with a file-local helper named
# like one of another source of its batch, which the batch would define twice, goes here until
# the name is made its own; so does a source that shares little with its batch but would take it
# over 3 GB to compile (the simulated cloud service: alone it costs the build no more time).
set(CORVANE_UNITY_ALONE
  tests/peers/cloud_peer.cpp
)
