"""The intents of package work that saves of rows in this process recorded."""


def let_go_of_intents():
    """The intents that saves of in-progress rows recorded in this process and
    no worker took over, let go as this process's end would (their files stay,
    unlocked); returned."""
    from connectors.utils import packagework

    intents = [intent for waiting in packagework._intended.values() for _, intent in waiting]
    packagework._intended.clear()
    for intent in intents:
        intent.handle.close()
        intent.handle = None
    return intents
