// Keeps the test_support library non-empty until the shared fixtures land.
