"""Root URLs: the whole service lives under /integration/."""
from django.urls import include, path

urlpatterns = [
    path("integration/", include("connectors.urls")),
]
