"""The service's SQLite database backend: Django's own, with writers that wait
for each other instead of failing."""
