"""The black-box tests' harness: every test drives the real agent binary over real sockets."""
