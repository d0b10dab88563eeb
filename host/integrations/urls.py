"""Root URLs: the whole service lives under /integration/. Django's own
answers (no such path, a refused request) are JSON like the service's."""
from django.urls import include, path

urlpatterns = [
    path("integration/", include("connectors.urls")),
]

handler400 = "integrations.answers.bad_request"
handler403 = "integrations.answers.permission_denied"
handler404 = "integrations.answers.not_found"
handler500 = "integrations.answers.server_error"
