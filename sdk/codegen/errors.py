"""Errors of the code generator: every refusal names the guest address."""


class CodegenError(Exception):
    """Input the generator cannot use (bad file, bad side file)."""


class TranslateError(CodegenError):
    """Code the generator refuses to translate, with the address at fault."""

    def __init__(self, address, reason):
        super().__init__("cannot translate code at 0x%08X: %s" % (address & 0xFFFFFFFF, reason))
        self.address = address
        self.reason = reason


class VerificationError(CodegenError):
    """A disc image that is not the one the game configuration describes."""
