# Sources compiled alone, outside their target's batches: a source with a file-local helper named
# like one of another source of its batch, which the batch would define twice, goes here until
# the name is made its own. None today.
set(CORVANE_UNITY_ALONE
)
