"""URLs of the service under /integration/; views are added here."""

from django.urls import path

from connectors import views

urlpatterns = [
    path("configuration/", views.ConfigurationListView.as_view()),
    path("configuration/<str:pk>/", views.ConfigurationDetailView.as_view()),
]
